#!/usr/bin/env python3
"""Prints which folders of src/ include which, from the quoted #include lines, and fails on a cycle.

A folder is the first part of a path under src/ (tcp/plugins counts as tcp); a file at the top of
src/ (main.cpp, health.hpp) is a node of its own, named without its extension. Includes within
one folder are not edges. With no cycle the folders are printed lowest first, each after everything
it includes; with one, every include line that makes up the cycle is printed and the exit status is 1.

    python3 scripts/include_graph.py [SRC_DIR]
"""

import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".c", ".inc")


def node_of(rel):
    """The graph node of a path relative to src/."""
    parts = rel.split("/")
    if len(parts) == 1:
        return os.path.splitext(parts[0])[0]
    return parts[0]


def scan(src):
    """edges[a][b] = [(file, line number, included path), ...] for every include from a into b."""
    edges = defaultdict(lambda: defaultdict(list))
    nodes = set()
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for name in sorted(filenames):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            here = node_of(rel)
            nodes.add(here)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    # Paths are written from src/; one relative to the including file's folder
                    # (a generated table beside its user) stays in that folder.
                    if os.path.exists(os.path.join(src, target)):
                        there = node_of(target)
                    elif os.path.exists(os.path.join(dirpath, target)):
                        there = here
                    else:
                        print(f"{rel}:{number}: include \"{target}\" not found under src/", file=sys.stderr)
                        continue
                    if there != here:
                        edges[here][there].append((rel, number, target))
    return nodes, edges


def strongly_connected(nodes, edges):
    """Tarjan's components, each a sorted list; iterative so deep graphs cannot overflow."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(sorted(edges[root])))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            v, children = work[-1]
            advanced = False
            for w in children:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(edges[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == v:
                        break
                result.append(sorted(component))
    return result


def layers(nodes, edges):
    """Each node's height: 0 for one that includes no other folder, else one above its highest."""
    height = {}

    def visit(v):
        if v not in height:
            height[v] = 1 + max((visit(w) for w in edges[v]), default=-1)
        return height[v]

    for v in nodes:
        visit(v)
    return height


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    nodes, edges = scan(os.path.normpath(src))

    print("folder -> folders it includes (include lines)")
    for v in sorted(nodes):
        targets = ", ".join(f"{w} ({len(edges[v][w])})" for w in sorted(edges[v]))
        print(f"  {v} -> {targets or '-'}")

    cycles = [c for c in strongly_connected(nodes, edges) if len(c) > 1]
    if cycles:
        for component in cycles:
            members = set(component)
            print(f"\ncycle between folders: {' <-> '.join(component)}")
            for v in component:
                for w in sorted(edges[v]):
                    if w in members:
                        for rel, number, target in edges[v][w]:
                            print(f"  {rel}:{number}: #include \"{target}\"")
        return 1

    height = layers(nodes, edges)
    print("\nlayers, lowest first (each includes only folders on lower lines)")
    for level in range(max(height.values(), default=-1) + 1):
        print(f"  {level}: {' '.join(sorted(v for v in nodes if height[v] == level))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
