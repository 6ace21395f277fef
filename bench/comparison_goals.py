#!/usr/bin/env python3
"""The goals table of bench/run-comparison (see HELP)."""

import os
import re
import sys

ME = "comparison_goals.py"
SIGNS = {"<=": "≤", ">=": "≥"}
HELP = """usage: comparison_goals.py ROWS

Prints the goals table of bench/run-comparison: one markdown row per
measure, its figure, its goal and whether the figure meets it. ROWS holds one row a line, five fields separated by tabs:

    MEASURE  FIGURE  VALUE  OP  BOUND

FIGURE is the text shown (the measured numbers and their ratio); VALUE the
number the goal is about, as a decimal, or empty when the run could not
measure it; OP is "<=" or ">=" and BOUND the goal's number, or OP and BOUND
are both "-" for a figure shown without a goal. A row is "met" when VALUE
OP BOUND holds for VALUE as measured (not as FIGURE rounds it), "not met"
when it does not, "not measured" when VALUE is empty; blank lines are
skipped.

options:
  --help     print this text and exit 0
  --version  print the version and exit 0

Exit status: 0 the table was printed, 1 a line is not such a row (the
message names it), 2 usage error.
"""


class BadRow(Exception):
    pass


def verdict(value, op, bound):
    if op == "-":
        return "no goal"
    if value is None:
        return "not measured"
    met = value <= bound if op == "<=" else value >= bound
    return "met" if met else "**not met**"


def parse_row(number, line):
    fields = line.rstrip("\n").split("\t")
    if len(fields) != 5:
        raise BadRow(f"line {number}: {len(fields)} fields, not 5 (MEASURE FIGURE VALUE OP BOUND)")
    measure, figure, value_text, op, bound_text = fields
    if not measure:
        raise BadRow(f"line {number}: no measure")
    if op == "-":
        if bound_text != "-":
            raise BadRow(f"line {number}: a row without a goal has '-' as its bound too")
        bound = None
    elif op in SIGNS:
        try:
            bound = float(bound_text)
        except ValueError:
            raise BadRow(f"line {number}: the bound {bound_text!r} is not a number") from None
    else:
        raise BadRow(f"line {number}: the operator {op!r} is not <=, >= or -")
    value = None
    if value_text:
        try:
            value = float(value_text)
        except ValueError:
            raise BadRow(f"line {number}: the value {value_text!r} is not a number") from None
    goal = "—" if op == "-" else f"{SIGNS[op]} {bound_text}"
    return f"| {measure} | {figure} | {goal} | {verdict(value, op, bound)} |"


def table(lines):
    rows = ["| Measure | This run | Goal | Met |", "|---|---|---|---|"]
    for number, line in enumerate(lines, 1):
        if line.strip():
            rows.append(parse_row(number, line))
    return "\n".join(rows) + "\n"


def project_version():
    """The project's version from CMakeLists.txt's project(... VERSION ...)."""
    try:
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return "unknown"
    m = re.search(r"project\s*\([^)]*\bVERSION\s+([0-9][0-9A-Za-z.+-]*)", text)
    return m.group(1) if m else "unknown"


def main(argv):
    if argv == ["--help"]:
        sys.stdout.write(HELP)
        return 0
    if argv == ["--version"]:
        print(f"{ME} (zelk_servers) {project_version()}")
        return 0
    if len(argv) != 1 or argv[0].startswith("-"):
        print(f"{ME}: takes one ROWS file (try '{ME} --help')", file=sys.stderr)
        return 2
    try:
        with open(argv[0], encoding="utf-8") as f:
            text = table(f.readlines())
    except (OSError, BadRow) as e:
        print(f"{ME}: {argv[0]}: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
