#!/usr/bin/env python3
"""Writes newline-delimited GeoJSON zones with long, slanted and wobbly
outlines (many edges that cross two quadrants, holes) and a dense field of
small squares for the cross-target lookup check."""
import json
import math
import sys


def blob(lat, lon, radius, n, wobble, phase=0.0):
    ring = []
    for i in range(n):
        t = 2 * math.pi * i / n + phase
        r = radius * (1 + 0.3 * math.sin(wobble * t))
        ring.append([lon + r * math.cos(t), lat + r * math.sin(t)])
    ring.append(ring[0])
    return ring


zones = [
    ("Test/A", [blob(0, 0, 1.7, 900, 7), blob(0.2, -0.1, 0.5, 77, 3)]),
    ("Test/B", [blob(2.5, 3.5, 2.2, 3000, 29, 0.3)]),
    ("Test/C", [[[-2, -3], [6, 0.5], [5.5, 1.2], [-1.8, -2.2], [-2, -3]]]),
    ("Test/D", [blob(4, 0.5, 0.9, 41, 2, 1.1)]),
]
# A dense tiling of small squares of five zones: cells holding far more
# boxes than a lookup tests at once.
for row in range(8):
    for column in range(40):
        south, west = -2.9 + 0.045 * row, 4.5 + 0.045 * column
        square = [[west, south], [west + 0.04, south], [west + 0.04, south + 0.04],
                  [west, south + 0.04], [west, south]]
        zones.append(("Test/E%d" % ((row * 7 + column) % 5), [square]))
with open(sys.argv[1], "w") as out:
    for zone, rings in zones:
        feature = {"type": "Feature", "properties": {"tzid": zone},
                   "geometry": {"type": "Polygon", "coordinates": rings}}
        out.write(json.dumps(feature) + "\n")
