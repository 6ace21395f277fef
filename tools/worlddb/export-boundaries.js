#!/usr/bin/env node
// Exports the comprehensive time-zone boundary product that the geo-tz
// package ships as data (one zone id per area, land and territorial waters)
// as newline-delimited GeoJSON features with a "tzid" property.
//
//   node export-boundaries.js [--data DIR] [--out FILE] [--quiet] [--subdivide-levels N]
//
// The product comes as a quadtree index (timezones.geojson.index.json) over a
// file of geobuf-encoded feature collections (timezones.geojson.geo.dat).
// The root cell is the whole globe, longitude -180..180 and latitude -90..90;
// each node splits its cell at the middle into "a" (north-east), "b"
// (north-west), "c" (south-west) and "d" (south-east). A leaf is either
//   {pos, len}  the byte range of a feature collection in the .geo.dat file:
//               the zones' outlines clipped to the cell, written as they are;
//   [i] or [i, j]  the cell lies wholly inside zone i (or inside both i and
//               j, where the product gives an area to two zones): written as
//               one rectangle feature of the cell per zone, in listed order;
// and a missing child is a cell that no zone covers (open sea).
//
// Cells meet along straight meridians, and the zone lookup tests a point a
// few units (3 at any precision; 0.0005 degrees at precision 21) west of the
// longitude it matches against bounding boxes. Along a seam where two cells'
// outlines merely touch, a point just east of the seam would fall outside
// the western outline's box and, for the exact test, just outside the
// eastern outline: no zone at all. So every cell's outlines reach a little
// past its eastern edge: rectangles end SEAM_OVERLAP east of the cell, and
// outline vertices on the cell's eastern clip line (geo-tz's clip margin)
// move there too. The overlap lies inside the neighbouring cell, where the
// same zone continues, and a zone found twice is answered once.
//
// The tree is walked depth first and each leaf is read, decoded and written
// on its own, with the output's back-pressure respected, so memory stays at
// one cell's features however large the product is. Progress goes to stderr.

'use strict';

const fs = require('fs');
const path = require('path');
const { once } = require('events');

const PRODUCT = 'timezones.geojson';
const ID_PROPERTY = 'tzid';
// geo-tz clips each cell's outlines with a margin of 1e-4 degrees (about
// 11 m, one database unit), so neighbouring cells overlap by that much. A
// position farther out than this (degrees) means the index is not laid out
// as this exporter expects.
const CELL_TOLERANCE = 1e-3;
// How far past its eastern edge a cell's outlines reach (degrees): more than
// the lookup's 3-unit shift at precision 21 plus geo-tz's clip margin.
const SEAM_OVERLAP = 1e-3;
// Vertices this close to a cell's eastern edge, or east of it, lie on the
// clip line: geo-tz places that line within about 1.1e-4 degrees of the edge.
const CLIP_BAND = 1.2e-4;
// Decimal places kept in the output: 1e-7 degrees is about a centimetre,
// far below the database's unit.
const COORDINATE_SCALE = 1e7;

function fail(message) {
  process.stderr.write(`export-boundaries: ${message}\n`);
  process.exit(1);
}

function parseArguments(argv) {
  const options = { data: null, out: null, quiet: false, subdivideLevels: SUBDIVIDE_LEVELS };
  for (let i = 0; i < argv.length; ++i) {
    const argument = argv[i];
    if (argument === '--data' || argument === '--out') {
      if (i + 1 >= argv.length) fail(`${argument} needs a value`);
      options[argument.slice(2)] = argv[++i];
    } else if (argument === '--quiet') {
      options.quiet = true;
    } else if (argument === '--subdivide-levels') {
      const levels = i + 1 < argv.length ? Number(argv[++i]) : NaN;
      if (!Number.isInteger(levels) || levels < 0 || levels > 8) {
        fail('--subdivide-levels takes a whole number from 0 to 8');
      }
      options.subdivideLevels = levels;
    } else if (argument === '--help' || argument === '-h') {
      process.stdout.write('usage: export-boundaries.js [--data DIR] [--out FILE] [--quiet] ' +
                           '[--subdivide-levels N]\n');
      process.exit(0);
    } else {
      fail(`unknown argument ${argument} (try --help)`);
    }
  }
  return options;
}

// geo-tz keeps its data in data/ beside dist/, the directory of its entry
// point. Only the data files are used, never its lookup code.
function defaultDataDirectory() {
  let entry;
  try {
    entry = require.resolve('geo-tz');
  } catch (error) {
    fail('the geo-tz package is not installed (set NODE_PATH or pass --data DIR)');
  }
  return path.join(path.dirname(entry), '..', 'data');
}

function requireDecoder(name) {
  try {
    return require(name);
  } catch (error) {
    fail(`the ${name} package is not installed (set NODE_PATH to the node_modules that hold it)`);
  }
  return null;
}

function roundCoordinate(value) {
  return Math.round(value * COORDINATE_SCALE) / COORDINATE_SCALE;
}

// The longitude to which a cell's eastern side extends; the antimeridian
// has nothing east of it.
function overlappedEast(cell) {
  return Math.min(180, cell[2] + SEAM_OVERLAP);
}

// Rounds every position of a Polygon or MultiPolygon in place, checks that
// it lies within the cell [west, south, east, north], and moves the
// positions on the eastern clip line to the overlapped eastern edge.
function preparePositions(coordinates, cell, where) {
  if (typeof coordinates[0] === 'number') {
    let lon = roundCoordinate(coordinates[0]);
    const lat = roundCoordinate(coordinates[1]);
    if (!(lon >= cell[0] - CELL_TOLERANCE && lon <= cell[2] + CELL_TOLERANCE &&
          lat >= cell[1] - CELL_TOLERANCE && lat <= cell[3] + CELL_TOLERANCE)) {
      fail(`${where}: position [${lon}, ${lat}] lies outside its index cell ` +
           `[${cell.join(', ')}]; the geo-tz index is not laid out as expected`);
    }
    if (cell[2] < 180 && lon >= cell[2] - CLIP_BAND) lon = overlappedEast(cell);
    coordinates.length = 2;  // drop any altitude
    coordinates[0] = lon;
    coordinates[1] = lat;
    return;
  }
  for (const member of coordinates) preparePositions(member, cell, where);
}

function rectangleFeature(zone, cell) {
  const [west, south] = cell;
  const east = overlappedEast(cell);
  const north = cell[3];
  return {
    type: 'Feature',
    properties: { [ID_PROPERTY]: zone },
    geometry: {
      type: 'Polygon',
      coordinates: [[[west, south], [east, south], [east, north], [west, north], [west, south]]],
    },
  };
}

// Cells that the product leaves to outlines are cut further, down to
// SUBDIVIDE_LEVELS more levels of the same quadtree, while the outlines in a
// cell have more than SUBDIVIDE_VERTICES positions. Each outline is clipped
// exactly along the seams between the smaller cells, and a smaller cell that
// lies wholly inside a zone becomes a rectangle. These seams need no overlap:
// zdtool lets every box reach past its ring's eastern vertex by the lookup's
// shift, so a point just east of a seam finds the western piece. Clipping
// changes no answer: an outline and its clipped piece hold the same points
// inside the clip box. The product's own cell sides are not clipped: its
// outlines end near them, not on them (up to about 1e-4 degrees either way,
// and the neighbour's outlines end on the same line), so what lies past a
// side stays. Most lookups then meet rectangles, which need no outline test,
// and the outlines that remain are short.
// --subdivide-levels sets another depth: fewer levels make fewer, longer
// pieces (0: the product's cells as they are).
const SUBDIVIDE_LEVELS = 3;
const SUBDIVIDE_VERTICES = 16;

// Clips a closed ring (first position repeated last) to the box [west,
// south, east, north], one side at a time; an infinite side clips nothing.
// Where the ring leaves the box its clipped form runs along the side, so the
// clipped ring winds round a point inside the box exactly as the ring does.
// Returns the positions without the repeated last one.
function clipRing(ring, box) {
  let points = ring.slice(0, ring.length - 1);
  const sides = [
    [0, box[0], 1], [0, box[2], -1],  // longitude >= west, <= east
    [1, box[1], 1], [1, box[3], -1],  // latitude >= south, <= north
  ];
  for (const [axis, limit, sign] of sides) {
    if (points.length === 0) break;
    const inside = (point) => sign * (point[axis] - limit) >= 0;
    const clipped = [];
    let previous = points[points.length - 1];
    for (const point of points) {
      const pointIn = inside(point);
      if (pointIn !== inside(previous)) {
        const t = (limit - previous[axis]) / (point[axis] - previous[axis]);
        const crossing = [0, 0];
        crossing[axis] = limit;
        const along = previous[1 - axis] + t * (point[1 - axis] - previous[1 - axis]);
        crossing[1 - axis] = roundCoordinate(along);
        clipped.push(crossing);
      }
      if (pointIn) clipped.push(point);
      previous = point;
    }
    points = clipped;
  }
  const distinct = [];
  for (const point of points) {
    const last = distinct[distinct.length - 1];
    if (!last || last[0] !== point[0] || last[1] !== point[1]) distinct.push(point);
  }
  while (distinct.length > 1 && distinct[0][0] === distinct[distinct.length - 1][0] &&
         distinct[0][1] === distinct[distinct.length - 1][1]) {
    distinct.pop();
  }
  return distinct;
}

function twiceArea(points) {
  let sum = 0;
  for (let i = 0; i < points.length; ++i) {
    const a = points[i];
    const b = points[(i + 1) % points.length];
    sum += a[0] * b[1] - b[0] * a[1];
  }
  return sum;
}

// How a clipped ring meets the cell `box`: { cover: 'none' } when it
// encloses nothing, { cover: 'all', bounds } when it is a rectangle (its
// own bounds) holding the whole cell, otherwise { cover: 'part' }.
function ringCover(points, box) {
  if (points.length < 3) return { cover: 'none' };
  const cellArea = 2 * (box[2] - box[0]) * (box[3] - box[1]);
  const area = Math.abs(twiceArea(points));
  if (area <= cellArea * 1e-12) return { cover: 'none' };
  const bounds = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [lon, lat] of points) {
    bounds[0] = Math.min(bounds[0], lon);
    bounds[1] = Math.min(bounds[1], lat);
    bounds[2] = Math.max(bounds[2], lon);
    bounds[3] = Math.max(bounds[3], lat);
  }
  const onCorner = ([lon, lat]) => (lon === bounds[0] || lon === bounds[2]) &&
                                   (lat === bounds[1] || lat === bounds[3]);
  const boundsArea = 2 * (bounds[2] - bounds[0]) * (bounds[3] - bounds[1]);
  if (points.every(onCorner) && Math.abs(area - boundsArea) <= boundsArea * 1e-9 &&
      bounds[0] <= box[0] && bounds[1] <= box[1] && bounds[2] >= box[2] && bounds[3] >= box[3]) {
    return { cover: 'all', bounds };
  }
  return { cover: 'part' };
}

function closeRing(points) {
  return points.concat([points[0]]);
}

function rectangleRing(box) {
  const [west, south, east, north] = box;
  return [[west, south], [east, south], [east, north], [west, north], [west, south]];
}

function childCell(cell, quadrant) {
  const [west, south, east, north] = cell;
  const midLon = (west + east) / 2;
  const midLat = (south + north) / 2;
  switch (quadrant) {
    case 'a': return [midLon, midLat, east, north];
    case 'b': return [west, midLat, midLon, north];
    case 'c': return [west, south, midLon, midLat];
    case 'd': return [midLon, south, east, midLat];
    default: return null;
  }
}

// Writes the pieces (zone and polygons, as closed rings) clipped to the
// cell, cutting the cell into its four children while it holds too many
// outline positions, down to `levels` levels below the product's cell. `leaf`
// is the product's cell, whose sides are never clipped. Each feature goes to
// `emit(feature, isRectangle)`.
async function writeSubdivided(pieces, cell, leaf, level, emit, levels = SUBDIVIDE_LEVELS) {
  const box = cell;
  const clip = [cell[0] === leaf[0] ? -Infinity : box[0], cell[1] === leaf[1] ? -Infinity : box[1],
                cell[2] === leaf[2] ? Infinity : box[2], cell[3] === leaf[3] ? Infinity : box[3]];
  const clippedPieces = [];
  let outlinePositions = 0;
  for (const { zone, polygons } of pieces) {
    const clipped = [];
    for (const polygon of polygons) {
      const outer = clipRing(polygon[0], clip);
      const outerCover = ringCover(outer, box);
      if (outerCover.cover === 'none') continue;
      const holes = [];
      let holeCoversAll = false;
      for (const hole of polygon.slice(1)) {
        const points = clipRing(hole, clip);
        const { cover, bounds } = ringCover(points, box);
        if (cover === 'none') continue;
        if (cover === 'all') holeCoversAll = true;
        holes.push(cover === 'all' ? rectangleRing(bounds) : closeRing(points));
        if (cover === 'part') outlinePositions += points.length;
      }
      // A hole holding the whole cell inside an outline holding it too
      // leaves nothing of the zone here.
      if (outerCover.cover === 'all' && holeCoversAll) continue;
      if (outerCover.cover === 'part') outlinePositions += outer.length;
      const outerRing = outerCover.cover === 'all' ? rectangleRing(outerCover.bounds) : closeRing(outer);
      clipped.push({ whole: outerCover.cover === 'all' && holes.length === 0,
                     rings: [outerRing].concat(holes) });
    }
    if (clipped.length > 0) clippedPieces.push({ zone, clipped });
  }

  const divide = level < levels && outlinePositions > SUBDIVIDE_VERTICES;
  const passed = [];
  for (const { zone, clipped } of clippedPieces) {
    // A zone holding the whole cell is one rectangle, at any level.
    for (const polygon of clipped) {
      if (!polygon.whole) continue;
      await emit({
        type: 'Feature',
        properties: { [ID_PROPERTY]: zone },
        geometry: { type: 'Polygon', coordinates: polygon.rings },
      }, true);
    }
    const outlines = clipped.filter((polygon) => !polygon.whole).map((polygon) => polygon.rings);
    if (outlines.length === 0) continue;
    if (divide) {
      passed.push({ zone, polygons: outlines });
      continue;
    }
    await emit({
      type: 'Feature',
      properties: { [ID_PROPERTY]: zone },
      geometry: outlines.length === 1 ? { type: 'Polygon', coordinates: outlines[0] }
                                      : { type: 'MultiPolygon', coordinates: outlines },
    }, false);
  }
  if (passed.length === 0) return;
  for (const quadrant of ['a', 'b', 'c', 'd']) {
    await writeSubdivided(passed, childCell(cell, quadrant), leaf, level + 1, emit, levels);
  }
}

function isGeometryLeaf(node) {
  return node !== null && typeof node === 'object' && !Array.isArray(node) &&
         Number.isInteger(node.pos) && Number.isInteger(node.len);
}

function countCells(node) {
  if (Array.isArray(node) || isGeometryLeaf(node)) return 1;
  let count = 0;
  for (const key of Object.keys(node)) count += countCells(node[key]);
  return count;
}

class Output {
  constructor(file) {
    this.stream = file ? fs.createWriteStream(file) : process.stdout;
    this.name = file || 'standard output';
    this.stream.on('error', (error) => fail(`cannot write ${this.name}: ${error.message}`));
  }

  async writeLine(text) {
    if (!this.stream.write(text + '\n')) await once(this.stream, 'drain');
  }

  async close() {
    if (this.stream === process.stdout) return;
    this.stream.end();
    await once(this.stream, 'finish');
  }
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const dataDirectory = options.data || defaultDataDirectory();
  const indexPath = path.join(dataDirectory, `${PRODUCT}.index.json`);
  const geometryPath = path.join(dataDirectory, `${PRODUCT}.geo.dat`);
  const geobuf = requireDecoder('geobuf');
  const Pbf = requireDecoder('pbf');

  let index;
  try {
    index = JSON.parse(fs.readFileSync(indexPath, 'utf8'));
  } catch (error) {
    fail(`cannot read ${indexPath}: ${error.message}`);
  }
  if (!index || !Array.isArray(index.timezones) || !index.lookup || typeof index.lookup !== 'object') {
    fail(`${indexPath} has no "timezones" list and "lookup" tree`);
  }
  let geometryFile;
  try {
    geometryFile = fs.openSync(geometryPath, 'r');
  } catch (error) {
    fail(`cannot open ${geometryPath}: ${error.message}`);
  }
  const geometrySize = fs.fstatSync(geometryFile).size;

  const out = new Output(options.out);
  const totalCells = countCells(index.lookup);
  const counts = { cells: 0, features: 0, rectangles: 0, sharedCells: 0 };
  let nextReport = Date.now() + 1000;
  const report = (final) => {
    if (options.quiet) return;
    if (!final && Date.now() < nextReport) return;
    nextReport = Date.now() + 1000;
    process.stderr.write(`export-boundaries: ${counts.cells}/${totalCells} cells, ` +
                         `${counts.features} outlines, ${counts.rectangles} rectangles` +
                         `${final ? ` (${counts.sharedCells} cells shared by two zones), done` : ''}\n`);
  };

  const zoneName = (number, where) => {
    const zone = index.timezones[number];
    if (typeof zone !== 'string' || zone === '') fail(`${where}: zone number ${number} is not in the zone list`);
    return zone;
  };

  const writeLeaf = async (node, cell, where) => {
    ++counts.cells;
    if (Array.isArray(node)) {
      if (node.length === 0) fail(`${where}: a cell with an empty zone list`);
      if (node.length > 1) ++counts.sharedCells;
      for (const number of node) {
        await out.writeLine(JSON.stringify(rectangleFeature(zoneName(number, where), cell)));
        ++counts.rectangles;
      }
      return;
    }
    if (node.pos < 0 || node.len <= 0 || node.pos + node.len > geometrySize) {
      fail(`${where}: byte range ${node.pos}+${node.len} lies outside ${geometryPath}`);
    }
    const bytes = Buffer.alloc(node.len);
    if (fs.readSync(geometryFile, bytes, 0, node.len, node.pos) !== node.len) {
      fail(`${where}: short read from ${geometryPath}`);
    }
    let collection;
    try {
      collection = geobuf.decode(new Pbf(bytes));
    } catch (error) {
      fail(`${where}: cannot decode the cell's features: ${error.message}`);
    }
    if (!collection || collection.type !== 'FeatureCollection' || !Array.isArray(collection.features)) {
      fail(`${where}: the cell's data is not a FeatureCollection`);
    }
    const pieces = [];
    for (const feature of collection.features) {
      const zone = feature && feature.properties && feature.properties[ID_PROPERTY];
      if (typeof zone !== 'string' || zone === '') fail(`${where}: a feature without a ${ID_PROPERTY}`);
      const geometry = feature.geometry;
      if (!geometry || (geometry.type !== 'Polygon' && geometry.type !== 'MultiPolygon')) {
        fail(`${where}: ${zone} has a ${geometry ? geometry.type : 'missing'} geometry, not a polygon`);
      }
      preparePositions(geometry.coordinates, cell, where);
      const polygons = geometry.type === 'Polygon' ? [geometry.coordinates] : geometry.coordinates;
      pieces.push({ zone, polygons });
    }
    await writeSubdivided(pieces, cell, cell, 0, async (feature, isRectangle) => {
      await out.writeLine(JSON.stringify(feature));
      ++counts[isRectangle ? 'rectangles' : 'features'];
    }, options.subdivideLevels);
  };

  const walk = async (node, cell, where) => {
    if (Array.isArray(node) || isGeometryLeaf(node)) {
      await writeLeaf(node, cell, `index cell ${where || 'root'}`);
      report(false);
      return;
    }
    if (node === null || typeof node !== 'object') fail(`index cell ${where || 'root'} is neither a node nor a leaf`);
    for (const quadrant of Object.keys(node)) {
      const child = childCell(cell, quadrant);
      if (child === null) fail(`index cell ${where || 'root'} has an unknown child "${quadrant}"`);
      await walk(node[quadrant], child, where + quadrant);
    }
  };

  await walk(index.lookup, [-180, -90, 180, 90], '');
  fs.closeSync(geometryFile);
  await out.close();
  report(true);
}

if (require.main === module) {
  main().catch((error) => fail(error && error.stack ? error.stack : String(error)));
}

// For the exporter's tests.
module.exports = { clipRing, ringCover, writeSubdivided };
