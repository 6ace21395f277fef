// The boundary exporter's clipping and cell cutting must not change which
// zones hold a point: checked against the source polygons at random points.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');

const { clipRing, ringCover, writeSubdivided } =
  require(path.join(__dirname, '..', '..', 'tools', 'worlddb', 'export-boundaries.js'));

// A deterministic generator, so that a failure can be replayed.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state * 1664525 + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

// Winding number of the ring (positions, last one repeated or not) around p.
function winding(ring, [x, y]) {
  let count = 0;
  const n = ring.length;
  for (let i = 0; i < n; ++i) {
    const [x1, y1] = ring[i];
    const [x2, y2] = ring[(i + 1) % n];
    const side = (x2 - x1) * (y - y1) - (x - x1) * (y2 - y1);
    if (y1 <= y && y2 > y && side > 0) ++count;
    if (y1 > y && y2 <= y && side < 0) --count;
  }
  return count;
}

function distanceToSegment([x, y], [x1, y1], [x2, y2]) {
  const dx = x2 - x1, dy = y2 - y1;
  const length = dx * dx + dy * dy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((x - x1) * dx + (y - y1) * dy) / length));
  return Math.hypot(x - (x1 + t * dx), y - (y1 + t * dy));
}

function nearRing(ring, p, margin) {
  for (let i = 0; i + 1 < ring.length; ++i) {
    if (distanceToSegment(p, ring[i], ring[i + 1]) < margin) return true;
  }
  return false;
}

// A closed star-shaped ring of n positions around (cx, cy): wobbly, so that
// it leaves and re-enters a box many times.
function starRing(next, cx, cy, radius, n, clockwise) {
  const ring = [];
  for (let i = 0; i < n; ++i) {
    const angle = (clockwise ? -1 : 1) * 2 * Math.PI * i / n;
    const r = radius * (0.4 + 0.6 * next());
    ring.push([cx + r * Math.cos(angle), cy + r * Math.sin(angle)]);
  }
  ring.push(ring[0]);
  return ring;
}

function inBox([x, y], box) {
  return x > box[0] && x < box[2] && y > box[1] && y < box[3];
}

test('a clipped ring winds round every point of its box as the ring does, and round none outside', () => {
  const next = random(1);
  let inside = 0;
  for (let r = 0; r < 60; ++r) {
    const ring = starRing(next, 0, 0, 10, 20 + Math.floor(next() * 60), r % 2 === 0);
    const west = -8 + 10 * next(), south = -8 + 10 * next();
    const box = [west, south, west + 1 + 6 * next(), south + 1 + 6 * next()];
    if (r % 3 === 0) box[0] = -Infinity;  // an infinite side clips nothing
    if (r % 4 === 0) box[3] = Infinity;
    const clipped = clipRing(ring, box);
    for (let i = 0; i < 400; ++i) {
      const p = [-11 + 22 * next(), -11 + 22 * next()];
      if (nearRing(ring, p, 1e-6)) continue;
      const expected = inBox(p, box) ? winding(ring, p) : 0;
      if (!inBox(p, box) && Math.min(...[0, 1, 2, 3].map((k) =>
        Math.abs(p[k % 2] - box[k]))) < 1e-6) continue;  // on the box's side
      assert.strictEqual(winding(clipped, p), expected, `ring ${r} at ${p} in box ${box}`);
      if (expected !== 0) ++inside;
    }
  }
  assert.ok(inside > 1000, `only ${inside} points inside a zone`);
});

test('a clipped ring tells whether it holds the whole cell', () => {
  const cell = [0, 0, 2, 1];
  const square = (w, s, e, n) => [[w, s], [e, s], [e, n], [w, n], [w, s]];
  const cases = [
    { name: 'ring round the cell', ring: square(-1, -1, 3, 2), clip: cell, cover: 'all', bounds: cell },
    { name: 'the cell itself', ring: square(0, 0, 2, 1), clip: cell, cover: 'all', bounds: cell },
    { name: 'ring past an unclipped side', ring: square(-1, -0.001, 3, 2), clip: [0, -Infinity, 2, 1],
      cover: 'all', bounds: [0, -0.001, 2, 1] },
    { name: 'ring short of an unclipped side', ring: square(-1, 0.001, 3, 2), clip: [0, -Infinity, 2, 1],
      cover: 'part' },
    { name: 'half the cell', ring: square(-1, -1, 1, 2), clip: cell, cover: 'part' },
    { name: 'a triangle round the cell', ring: [[-1, -1], [5, -1], [-1, 5], [-1, -1]], clip: cell, cover: 'all', bounds: cell },
    { name: 'a triangle across the cell', ring: [[-1, -1], [3, -1], [-1, 3], [-1, -1]], clip: cell, cover: 'part' },
    { name: 'ring beside the cell', ring: square(3, 0, 4, 1), clip: cell, cover: 'none' },
    { name: 'ring touching a side only', ring: square(2, 0, 4, 1), clip: cell, cover: 'none' },
  ];
  for (const c of cases) {
    const result = ringCover(clipRing(c.ring, c.clip), cell);
    assert.strictEqual(result.cover, c.cover, c.name);
    if (c.bounds) assert.deepStrictEqual(result.bounds, c.bounds, c.name);
  }
});

// A cell of one outline of many positions, cut to `levels` levels.
async function cutOutline(levels) {
  const outline = starRing(random(3), 4, 4, 3, 200, false);
  const features = [];
  await writeSubdivided([{ zone: 'Test/Star', polygons: [[outline]] }], [0, 0, 8, 8], [0, 0, 8, 8], 0,
                        async (feature) => { features.push(feature); }, levels);
  return features;
}

test('the cut goes as many levels down as asked, 0 keeping the product\'s cell whole', async () => {
  assert.strictEqual((await cutOutline(0)).length, 1);
  const byLevels = [];
  for (const levels of [1, 2, 3]) byLevels.push((await cutOutline(levels)).length);
  assert.ok(byLevels[0] > 1 && byLevels[1] > byLevels[0] && byLevels[2] > byLevels[1], `${byLevels}`);
  // Three levels by default, as world.bin is built.
  const star = [{ zone: 'Test/Star', polygons: [[starRing(random(3), 4, 4, 3, 200, false)]] }];
  let byDefault = 0;
  await writeSubdivided(star, [0, 0, 8, 8], [0, 0, 8, 8], 0, async () => { ++byDefault; });
  assert.strictEqual(byDefault, byLevels[2]);
  // The option takes 0 to 8 only.
  const script = path.join(__dirname, '..', '..', 'tools', 'worlddb', 'export-boundaries.js');
  const bad = require('child_process').spawnSync(process.execPath, [script, '--subdivide-levels', '9'],
                                                 { encoding: 'utf8' });
  assert.strictEqual(bad.status, 1);
  assert.match(bad.stderr, /--subdivide-levels takes a whole number from 0 to 8/);
});

test('cutting a cell gives the zones of the source polygons at every point, and rectangles inside', async () => {
  const next = random(7);
  const leaf = [0, 0, 8, 8];
  // The product's outlines end a little past the cell's sides: an outline
  // of 300 positions just outside the cell, whose part past the sides stays.
  const outline = [];
  for (let i = 0; i < 300; ++i) {
    const t = 32 * i / 300;  // 8 units of perimeter a side, counter-clockwise
    const side = Math.floor(t / 8), along = t % 8, out = 0.0005 + 0.0003 * next();
    outline.push([[along, -out], [8 + out, along], [8 - along, 8 + out], [-out, 8 - along]][side]);
  }
  outline.push(outline[0]);
  const hole = starRing(next, 5, 5, 1.5, 40, true);
  const pieces = [
    { zone: 'Test/Holed', polygons: [[outline, hole]] },
    { zone: 'Test/Island', polygons: [[starRing(next, 5, 5, 0.7, 30, false)]] },
  ];
  const features = [];
  let rectangles = 0;
  await writeSubdivided(pieces, leaf, leaf, 0, async (feature, isRectangle) => {
    features.push(feature);
    if (!isRectangle) return;
    ++rectangles;
    const ring = feature.geometry.coordinates[0];
    assert.strictEqual(ring.length, 5);
    assert.ok(ringCover(ring.slice(0, 4), ring[0].concat(ring[2])).cover === 'all');
  });
  assert.ok(rectangles > 10, `${rectangles} rectangles`);
  assert.ok(features.length > pieces.length, 'the cell was not cut');

  const zonesOfPolygons = (zone, polygons, p) =>
    polygons.some((rings) => winding(rings[0], p) !== 0 && rings.slice(1).every((h) => winding(h, p) === 0))
      ? [zone] : [];
  const sourceZones = (p) => pieces.flatMap(({ zone, polygons }) => zonesOfPolygons(zone, polygons, p));
  const exportedZones = (p) => {
    const found = new Set();
    for (const f of features) {
      const polygons = f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
      if (zonesOfPolygons(f.properties.tzid, polygons, p).length) found.add(f.properties.tzid);
    }
    return [...found];
  };
  let checked = 0;
  for (let i = 0; i < 4000; ++i) {
    const p = [-0.01 + 8.02 * next(), -0.01 + 8.02 * next()];
    const rings = pieces.flatMap(({ polygons }) => polygons.flat());
    if (rings.some((ring) => nearRing(ring, p, 1e-6))) continue;
    // On a seam between the smaller cells a point is on both pieces' sides.
    if ([p[0], p[1]].some((v) => Math.abs(v * 8 - Math.round(v * 8)) < 1e-6)) continue;
    assert.deepStrictEqual(exportedZones(p).sort(), sourceZones(p).sort(), `at ${p}`);
    ++checked;
  }
  assert.ok(checked > 3500, `${checked} points checked`);
  // Just past the cell's southern side the outline still answers.
  assert.deepStrictEqual(exportedZones([4, -0.0001]), ['Test/Holed']);
});
