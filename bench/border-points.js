#!/usr/bin/env node
// Writes points close to zone borders, as geo-tz (its comprehensive product)
// draws them: land points where geo-tz's answer changes one small step away.
//
//   node border-points.js --out FILE [--count N] [--step DEG] [--walk N] [--seed S]
//
// Each point comes from a walk: a start point drawn uniformly over the
// sphere's area, kept when geo-tz gives it a zone (not an Etc/GMT band at
// sea), then steps of DEG degrees (default 0.02) in a random direction, at
// most --walk steps (default 50). The last point of the walk whose answer is
// the start's, taken where the next step's answer differs, is written: it is
// a land point whose answer differs DEG degrees away, so it lies within DEG
// of a border (a coastline's outline included). Walks that meet no change,
// or leave the latitude range, give no point.
//
// The generator is seeded (a 32-bit mulberry32 stream), and every point is
// rounded to six decimals before geo-tz looks it up, so the file is the same
// on every run with the same geo-tz. One "lat lon" per line, six decimals.
// Needs geo-tz on the module path (NODE_PATH, or run beside node_modules).

'use strict';

const fs = require('fs');

const me = 'border-points.js';
const defaults = { out: '', count: 200000, step: 0.02, walk: 50, seed: 20261224 };

function usageText() {
  return (
    `usage: node ${me} --out FILE [OPTIONS]\n` +
    '\n' +
    'Writes land points close to zone borders as geo-tz (geo-tz/all) draws them,\n' +
    'one "lat lon" a line with six decimals: from start points drawn uniformly\n' +
    "over the sphere's area that geo-tz puts in a zone, walks in steps of DEG\n" +
    'degrees in a random direction keep the last point with the start\'s answer\n' +
    "where the next step's answer differs. Seeded: the same points on every run\n" +
    'with the same geo-tz. Needs geo-tz on the module path (NODE_PATH). Progress\n' +
    'goes to standard error.\n' +
    '\n' +
    'options:\n' +
    '  --out FILE   where to write the points ("-" for standard output); only a\n' +
    '               regular file is replaced\n' +
    `  --count N    how many points (default: ${defaults.count})\n` +
    `  --step DEG   the step at which the answer must change (default: ${defaults.step})\n` +
    `  --walk N     the most steps one walk takes (default: ${defaults.walk})\n` +
    `  --seed S     the random stream's 32-bit seed (default: ${defaults.seed})\n` +
    '  --help       print this text and exit 0\n' +
    '\n' +
    'Exit status: 0 written, 1 failed, 2 usage error.\n'
  );
}

function usageError(why) {
  process.stderr.write(`${me}: ${why} (try 'node ${me} --help')\n`);
  process.exit(2);
}

function parseArgs(argv) {
  const o = { ...defaults };
  const number = (name, text, ok) => {
    const v = Number(text);
    if (text === '' || !Number.isFinite(v) || !ok(v)) usageError(`bad value for ${name}: "${text}"`);
    return v;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usageError(`missing value after ${a}`);
      return argv[++i];
    };
    if (a === '--help') {
      process.stdout.write(usageText());
      process.exit(0);
    } else if (a === '--out') o.out = value();
    else if (a === '--count') o.count = number(a, value(), (v) => Number.isInteger(v) && v > 0);
    else if (a === '--step') o.step = number(a, value(), (v) => v > 0 && v <= 10);
    else if (a === '--walk') o.walk = number(a, value(), (v) => Number.isInteger(v) && v > 0);
    else if (a === '--seed') o.seed = number(a, value(), (v) => Number.isInteger(v) && v >= 0 && v < 2 ** 32);
    else usageError(`unknown argument ${a}`);
  }
  if (!o.out) usageError('--out is required');
  return o;
}

// mulberry32: small, fast, and the same stream in every JavaScript engine.
function randomStream(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const round6 = (v) => Number(v.toFixed(6));

function wrapLongitude(lon) {
  if (lon > 180) return lon - 360;
  if (lon < -180) return lon + 360;
  return lon;
}

function main() {
  const o = parseArgs(process.argv.slice(2));
  let find;
  try {
    ({ find } = require('geo-tz/all'));
  } catch (e) {
    process.stderr.write(`${me}: cannot load geo-tz (${e.code || e.message}); set NODE_PATH to its node_modules\n`);
    process.exit(1);
  }
  const zones = (lat, lon) => find(lat, lon).slice().sort().join(',');
  const onLand = (answer) => answer !== '' && !answer.startsWith('Etc/');
  const rnd = randomStream(o.seed);
  const lines = [];
  let walks = 0;
  let lastReport = Date.now();
  while (lines.length < o.count) {
    walks++;
    const lat0 = round6((Math.asin(2 * rnd() - 1) * 180) / Math.PI);
    const lon0 = round6(wrapLongitude(rnd() * 360 - 180));
    const angle = rnd() * 2 * Math.PI;
    const start = zones(lat0, lon0);
    if (!onLand(start)) continue;
    const dLat = o.step * Math.sin(angle);
    const dLon = o.step * Math.cos(angle);
    let lat = lat0;
    let lon = lon0;
    for (let k = 1; k <= o.walk; k++) {
      const nextLat = round6(lat0 + k * dLat);
      if (nextLat > 90 || nextLat < -90) break;
      const nextLon = round6(wrapLongitude(lon0 + k * dLon));
      if (zones(nextLat, nextLon) !== start) {
        lines.push(`${lat.toFixed(6)} ${lon.toFixed(6)}`);
        break;
      }
      lat = nextLat;
      lon = nextLon;
    }
    if (Date.now() - lastReport > 5000) {
      lastReport = Date.now();
      process.stderr.write(`${me}: ${lines.length} / ${o.count} points (${walks} walks)\n`);
    }
  }
  const text = lines.join('\n') + '\n';
  try {
    if (o.out === '-') process.stdout.write(text);
    else {
      // Only a regular file (or a new one) is replaced.
      if (fs.existsSync(o.out) && !fs.statSync(o.out).isFile()) {
        process.stderr.write(`${me}: ${o.out} is not a regular file; not replaced\n`);
        process.exit(1);
      }
      const tmp = `${o.out}.partial`;
      fs.writeFileSync(tmp, text);
      fs.renameSync(tmp, o.out);
    }
  } catch (e) {
    process.stderr.write(`${me}: cannot write ${o.out}: ${e.message}\n`);
    process.exit(1);
  }
  process.stderr.write(`${me}: ${lines.length} points from ${walks} walks, step ${o.step} degrees\n`);
}

main();
