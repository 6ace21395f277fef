#!/usr/bin/env python3
"""Writes newline-delimited GeoJSON zones with long, slanted and wobbly
outlines (many edges that cross two quadrants, holes), a dense field of
small squares, a zone split at the meridian and one reaching the south pole
for the cross-target lookup check."""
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
# A zone split at the meridian, its halves long outlines along +180 and
# -180, and a zone whose outline reaches the south pole: the lookup moves its
# test point near -180 and at -90.
def meridian_half(side):
    along = [[180.0 * side, -2.9 + 7.9 * i / 199] for i in range(200)]
    back = [[side * (179.0 - 0.3 * math.sin(i * 0.37)), -2.9 + 7.9 * i / 199]
            for i in reversed(range(200))]
    ring = along + back
    ring.append(ring[0])
    return ring


zones.append(("Test/F", [meridian_half(1)]))
zones.append(("Test/F", [meridian_half(-1)]))
pole = [[-180.0 + 10 * i, -90.0] for i in range(37)]
pole += [[180.0 - 2 * i, -86.0 + 0.5 * math.sin(i * 0.5)] for i in range(181)]
pole.append(pole[0])
zones.append(("Test/G", [pole]))
with open(sys.argv[1], "w") as out:
    for zone, rings in zones:
        feature = {"type": "Feature", "properties": {"tzid": zone},
                   "geometry": {"type": "Polygon", "coordinates": rings}}
        out.write(json.dumps(feature) + "\n")
