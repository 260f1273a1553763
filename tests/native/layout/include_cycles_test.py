#!/usr/bin/env python3
"""Checks that the library's units do not depend on each other in a circle.

A unit is a header with the source file of the same name (stream.h with
stream.cpp); a unit depends on another when any of its files includes one of
the other's. A circle of units means that neither can be read, tested or moved
without the other, so the files of each folder must form a line."""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def unit_of(path, root):
    rel = path.relative_to(root)
    return str(rel.with_suffix(""))


def units(root):
    """Maps each unit to the units its files include."""
    graph = {}
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        unit = unit_of(path, root)
        edges = graph.setdefault(unit, set())
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            # By folder from the library's root, or beside the including file.
            target = root / name
            if not target.exists():
                target = path.parent / name
            if target.exists() and unit_of(target, root) != unit:
                edges.add(unit_of(target, root))
    return graph


def find_circle(graph):
    """One circle of units as a list (first unit repeated at the end), or None."""
    state = {}
    trail = []

    def visit(unit):
        state[unit] = "open"
        trail.append(unit)
        for other in sorted(graph.get(unit, ())):
            if state.get(other) == "open":
                return trail[trail.index(other):] + [other]
            if other not in state:
                circle = visit(other)
                if circle:
                    return circle
        trail.pop()
        state[unit] = "done"
        return None

    for unit in sorted(graph):
        if unit not in state:
            circle = visit(unit)
            if circle:
                return circle
    return None


def main(root):
    root = pathlib.Path(root)
    graph = units(root)
    if len(graph) < 10:
        print(f"FAIL: only {len(graph)} units found under {root}")
        return 1
    circle = find_circle(graph)
    if circle:
        print("FAIL: units that depend on each other in a circle: " + " -> ".join(circle))
        return 1
    print(f"{len(graph)} units under {root}, {sum(len(e) for e in graph.values())} dependencies, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
