"""Batch lookups from Python, as a user would write them: the counterpart of
peers/batch-find.js (Node with geo-tz) in bench/run-python-comparison.

Reads FILE (one "LAT LON" a line, as bench/make-points writes them), looks
every point up with zelkzone's batch call (threads: one per processor, or
--threads N) and prints "LAT<TAB>LON<TAB>ZONES" per point on standard
output, LAT and LON as written, ZONES the ids comma-separated (the band's id
at sea), as zdtool lookup and batch-find.js print them.

With --arrays OUT, FILE is a numpy file (.npy) of the points, one (lat, lon)
row each, as a Python pipeline holds them, and the answers are written as
the pipeline keeps them: the codes to OUT.codes.npy, the names one a line
to OUT.names.txt.

    python python_batch.py [--threads N] [--arrays OUT] DB FILE
"""

import argparse
import sys

import numpy as np

import zelkzone


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--arrays", metavar="OUT", default=None)
    parser.add_argument("db")
    parser.add_argument("file")
    args = parser.parse_args()
    db = zelkzone.open(args.db)
    if args.arrays:
        points = np.load(args.file)
        codes, names = db.lookup_many(points[:, 0], points[:, 1], threads=args.threads)
        np.save(args.arrays + ".codes.npy", codes)
        with open(args.arrays + ".names.txt", "w") as out:
            out.write("".join(name + "\n" for name in names))
        return
    text = open(args.file, "rb").read()
    # numpy's own parser of blank-separated numbers (newlines are blanks).
    values = np.fromstring(text, dtype=np.float64, sep=" ")
    if values.size % 2 or values.size != 2 * text.count(b"\n"):
        sys.exit(f"python_batch.py: {args.file}: expected LAT LON lines")
    codes, names = db.lookup_many(values[0::2], values[1::2], threads=args.threads)
    lines = text.replace(b" ", b"\t").splitlines()
    zones = [name.encode() for name in names]
    out = sys.stdout.buffer
    out.write(b"\n".join(map(b"\t".join, zip(lines, map(zones.__getitem__, codes.tolist())))))
    out.write(b"\n")


if __name__ == "__main__":
    main()
