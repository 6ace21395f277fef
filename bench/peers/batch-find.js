#!/usr/bin/env node
// Batch lookups with geo-tz, as a user would write them: reads a points file
// (one "lat lon" a line), finds each point's zones and prints one line per
// point, "LAT<TAB>LON<TAB>ZONES" with the zone ids joined by ','. The
// counterpart of `zdtool lookup DB FILE` in bench/run-comparison's batch row.
//
//   node batch-find.js FILE
//
// Output is gathered into blocks of about 64 KiB before it is written, so
// that the time is geo-tz's and not that of one write per line.

'use strict';

const fs = require('fs');

const me = 'batch-find.js';

function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--help') {
    process.stdout.write(
      `usage: node ${me} FILE\n\n` +
        'Answers every point of FILE (one "lat lon" a line, blanks or one comma\n' +
        'between them; # comments and blank lines skipped) with geo-tz/all:\n' +
        'LAT<TAB>LON<TAB>ZONES on standard output, the zones joined by ",".\n\n' +
        'Exit status: 0 every line answered, 1 a line was bad or FILE unreadable,\n' +
        '2 usage error.\n',
    );
    return 0;
  }
  if (args.length !== 1) {
    process.stderr.write(`${me}: expected one points file (try 'node ${me} --help')\n`);
    return 2;
  }
  let text;
  try {
    text = fs.readFileSync(args[0], 'utf8');
  } catch (e) {
    process.stderr.write(`${me}: cannot read ${args[0]}: ${e.message}\n`);
    return 1;
  }
  const { find } = require('geo-tz/all');
  let out = '';
  let bad = 0;
  const lines = text.split('\n');
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n].trim();
    if (line === '' || line.startsWith('#')) continue;
    const f = line.split(/[\s,]+/);
    const lat = Number(f[0]);
    const lon = Number(f[1]);
    if (f.length !== 2 || !Number.isFinite(lat) || !Number.isFinite(lon)) {
      process.stderr.write(`${me}: ${args[0]}:${n + 1}: expected "lat lon"\n`);
      bad++;
      continue;
    }
    out += `${f[0]}\t${f[1]}\t${find(lat, lon).join(',')}\n`;
    if (out.length >= 65536) {
      fs.writeSync(1, out);
      out = '';
    }
  }
  if (out) fs.writeSync(1, out);
  return bad ? 1 : 0;
}

process.exitCode = main();
