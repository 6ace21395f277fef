#!/usr/bin/env node
// Times a peer time-zone lookup package over a points file, each lookup on
// its own, the way bench/lookup_runner times ours.
//
//   node peers.js --peer NAME --points FILE [--passes N] [--answers OUT]
//       Warm-up pass over every point (for geo-tz this loads every cell of
//       boundary data the points touch into its cache), then N timed passes
//       (default 1); prints "result: peer=NAME count=N median_ns=M mean_ns=A"
//       over all timed lookups.
//       --answers writes one answer per line, zone ids joined by ','.
//   node peers.js --peer NAME --points FILE --rss N
//       Answers N lookups, cycling through the points, and prints the peak
//       resident set size of the process.
//
// NAME is geo-tz (its comprehensive product, geo-tz/all, the data the world
// database is built from), tz-lookup or photostructure (@photostructure/tz-lookup).
// Run with node_modules installed from this directory's package-lock.json;
// NODE_PATH may point at them.

'use strict';

const fs = require('fs');

const PEERS = {
  'geo-tz': () => {
    const { find } = require('geo-tz/all');
    return (lat, lon) => find(lat, lon);
  },
  'tz-lookup': () => {
    const lookup = require('tz-lookup');
    return (lat, lon) => [lookup(lat, lon)];
  },
  photostructure: () => {
    const lookup = require('@photostructure/tz-lookup');
    return (lat, lon) => [lookup(lat, lon)];
  },
};

function usage(why) {
  process.stderr.write(`peers.js: ${why}\n` +
    'usage: node peers.js --peer geo-tz|tz-lookup|photostructure --points FILE [--passes N] [--answers OUT | --rss N]\n');
  process.exit(64);
}

function parseArgs(argv) {
  const o = { peer: '', points: '', answers: '', rss: 0, passes: 1 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`missing value after ${a}`);
      return argv[++i];
    };
    if (a === '--peer') o.peer = value();
    else if (a === '--points') o.points = value();
    else if (a === '--answers') o.answers = value();
    else if (a === '--passes') {
      o.passes = Number(value());
      if (!Number.isInteger(o.passes) || o.passes <= 0 || o.passes > 100) usage('--passes takes a count from 1 to 100');
    } else if (a === '--rss') {
      o.rss = Number(value());
      if (!Number.isInteger(o.rss) || o.rss <= 0) usage('--rss takes a positive count');
    } else usage(`unknown argument ${a}`);
  }
  if (!PEERS[o.peer]) usage(`unknown peer "${o.peer}"`);
  if (!o.points) usage('--points is required');
  return o;
}

function readPoints(path) {
  const lines = fs.readFileSync(path, 'utf8').split('\n');
  const lat = [];
  const lon = [];
  lines.forEach((line, n) => {
    if (line === '') return;
    const f = line.trim().split(/\s+/);
    const a = Number(f[0]);
    const b = Number(f[1]);
    if (f.length !== 2 || !Number.isFinite(a) || !Number.isFinite(b)) {
      process.stderr.write(`peers.js: ${path}:${n + 1}: expected "lat lon"\n`);
      process.exit(65);
    }
    lat.push(a);
    lon.push(b);
  });
  if (lat.length === 0) {
    process.stderr.write(`peers.js: ${path} holds no points\n`);
    process.exit(65);
  }
  return { lat: Float64Array.from(lat), lon: Float64Array.from(lon), count: lat.length };
}

// A lookup that throws (a package refusing a point) answers "error:" and its
// message, so one bad point does not stop the run.
function guarded(lookup) {
  return (lat, lon) => {
    try {
      return lookup(lat, lon);
    } catch (e) {
      return [`error:${String(e.message || e).replace(/[\n,]/g, ' ')}`];
    }
  };
}

function timeLookups(lookup, pts, o) {
  let sink = 0;
  for (let i = 0; i < pts.count; i++) sink += lookup(pts.lat[i], pts.lon[i]).length;
  // Several timed passes pooled, as lookup_runner does.
  const ns = new Float64Array(pts.count * o.passes);
  let n = 0;
  for (let pass = 0; pass < o.passes; pass++) {
    for (let i = 0; i < pts.count; i++) {
      const start = process.hrtime.bigint();
      sink += lookup(pts.lat[i], pts.lon[i]).length;
      ns[n++] = Number(process.hrtime.bigint() - start);
    }
  }
  let sum = 0;
  for (let i = 0; i < ns.length; i++) sum += ns[i];
  const sorted = Float64Array.from(ns).sort();
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  // The cost of the clock reads alone, inside every figure above.
  const empty = new Float64Array(pts.count);
  for (let i = 0; i < pts.count; i++) {
    const start = process.hrtime.bigint();
    empty[i] = Number(process.hrtime.bigint() - start);
  }
  empty.sort();
  const clock = empty[empty.length >> 1];
  if (o.answers) {
    const out = [];
    for (let i = 0; i < pts.count; i++) out.push(lookup(pts.lat[i], pts.lon[i]).join(','));
    fs.writeFileSync(o.answers, out.join('\n') + '\n');
  }
  if (sink < 0) process.stderr.write('');  // keeps the answers in use
  console.log(`result: peer=${o.peer} count=${ns.length} median_ns=${median.toFixed(1)} ` +
    `mean_ns=${(sum / ns.length).toFixed(1)} clock_ns=${clock}`);
}

function peakMemory(lookup, pts, o) {
  let sink = 0;
  for (let i = 0; i < o.rss; i++) {
    const k = i % pts.count;
    sink += lookup(pts.lat[k], pts.lon[k]).length;
  }
  if (sink < 0) process.stderr.write('');
  // maxRSS is in kilobytes (KiB on Linux), as getrusage reports it.
  console.log(`result: peer=${o.peer} lookups=${o.rss} peak_rss_kib=${process.resourceUsage().maxRSS}`);
}

function main() {
  const o = parseArgs(process.argv.slice(2));
  const pts = readPoints(o.points);
  const lookup = guarded(PEERS[o.peer]());
  if (o.rss > 0) peakMemory(lookup, pts, o);
  else timeLookups(lookup, pts, o);
}

main();
