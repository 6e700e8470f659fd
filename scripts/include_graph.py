#!/usr/bin/env python3
"""Checks the quoted #include lines of the tree against the libraries CMake builds from it.

A folder is the first part of a path under src/ (tcp/plugins counts as tcp); a file at the top of
src/ (main.cpp, health.hpp) is a node of its own, named without its extension. The libraries, what
each compiles and what each links are read from CMake's file API in a configured build directory
(the script asks for the code model and the link graph and re-runs CMake there), so the layers are
the ones the build has, not a second list to keep in step. Three things fail the check (exit status 1):

- a library that compiles files of a folder of src/ and files outside it, or a folder whose files
  two libraries compile: the folder's headers then belong to no one library;
- a file that includes a header of a folder whose library the file's own target does not link,
  directly or through another (every target's own sources are checked, tests, fuzz and bench too);
- two folders that include each other, directly or around a cycle.

With none of these it prints which folder includes which and the libraries in layers, lowest first.

    python3 scripts/include_graph.py [BUILD_DIR]     (default: build/ beside scripts/)
"""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINK = re.compile(r'//\s*(\S+)\s*->\s*(\S+)\s*$')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".c", ".inc")
LIBRARY_TYPES = ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "EXECUTABLE")
QUERY = os.path.join(".cmake", "api", "v1", "query", "codemodel-v2")


def node_of(rel):
    """The graph node of a path relative to src/."""
    parts = rel.split("/")
    if len(parts) == 1:
        return os.path.splitext(parts[0])[0]
    return parts[0]


def read_code_model(build):
    """(source dir, {target: (type, [source paths relative to the source dir], {linked targets})})."""
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        sys.exit(f"{build} is not a configured build directory (cmake -S . -B {build} first)")
    os.makedirs(os.path.dirname(os.path.join(build, QUERY)), exist_ok=True)
    open(os.path.join(build, QUERY), "a").close()
    # A fresh configure, so the globs see the tree as it is now and the reply answers the query. The
    # links come from the graph CMake draws of target_link_libraries: the code model's dependencies
    # leave out edges inside a cycle of static libraries, the very case to report right.
    with tempfile.TemporaryDirectory() as graph:
        dot = os.path.join(graph, "links.dot")
        run = subprocess.run(["cmake", f"--graphviz={dot}", build], capture_output=True, text=True)
        if run.returncode != 0:
            sys.stderr.write(run.stdout + run.stderr)
            sys.exit(f"cmake {build} failed")
        links = defaultdict(set)
        with open(dot) as f:
            for line in f:
                m = LINK.search(line)
                if m:
                    links[m.group(1)].add(m.group(2))
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    with open(max(glob.glob(os.path.join(reply, "index-*.json")))) as f:
        index = json.load(f)
    with open(os.path.join(reply, index["reply"]["codemodel-v2"]["jsonFile"])) as f:
        model = json.load(f)
    source = model["paths"]["source"]
    configuration = model["configurations"][0]
    targets = {}
    for t in configuration["targets"]:
        with open(os.path.join(reply, t["jsonFile"])) as f:
            detail = json.load(f)
        if detail["type"] not in LIBRARY_TYPES:
            continue
        sources = []
        for s in detail.get("sources", []):
            path = s["path"]
            if os.path.isabs(path):  # generated in the build directory (the header check)
                continue
            sources.append(path.replace(os.sep, "/"))
        targets[t["name"]] = (detail["type"], sources, links[t["name"]])
    # Interface libraries (the test support) are no code model targets but pass their links on.
    for name, linked in links.items():
        targets.setdefault(name, ("INTERFACE", [], linked))
    return source, targets


def closure(targets, name):
    """Every target `name` links, directly or through another."""
    seen, work = set(), [name]
    while work:
        for w in targets.get(work.pop(), (None, [], set()))[2]:
            if w not in seen:
                seen.add(w)
                work.append(w)
    return seen


def owners(targets):
    """{node: library} for every node of src/ whose files a target compiles, and the faults found."""
    faults = []
    compiled_by = defaultdict(set)
    for name, (_, sources, _) in targets.items():
        nodes = {node_of(p[len("src/"):]) for p in sources if p.startswith("src/")}
        folders = {n for n in nodes if any(p.startswith(f"src/{n}/") for p in sources)}
        if folders and len(nodes) > 1:
            faults.append(f"{name} compiles files of src/{', src/'.join(sorted(folders))} and of "
                          f"{', '.join(sorted(nodes - folders)) or 'another folder'}: one folder per library")
        for n in nodes:
            compiled_by[n].add(name)
    owner = {}
    for n, names in compiled_by.items():
        if len(names) > 1:
            faults.append(f"src/{n} is compiled by {', '.join(sorted(names))}: one library per folder")
        owner[n] = min(names)
    return owner, faults


def includes(path):
    """(line number, included path) for every quoted include of a file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def scan(root, src):
    """The folder graph of src/: edges[a][b] = [(file, line number, included path), ...]."""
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
            for number, target in includes(path):
                # Paths are written from src/; one relative to the including file's folder
                # (a generated table beside its user) stays in that folder.
                if os.path.exists(os.path.join(src, target)):
                    there = node_of(target)
                elif os.path.exists(os.path.join(dirpath, target)):
                    there = here
                else:
                    print(f"src/{rel}:{number}: include \"{target}\" not found under src/", file=sys.stderr)
                    continue
                if there != here:
                    edges[here][there].append((rel, number, target))
    return nodes, edges


def layer_faults(root, src, targets, owner):
    """Every include of a src/ header from a folder whose library does not link the header's."""
    faults = []

    def check(path, name, allowed):
        for number, target in includes(path):
            if not os.path.exists(os.path.join(src, target)):
                continue  # a test's own header, or one beside the including file
            there = node_of(target)
            lib = owner.get(there)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if lib is None:
                faults.append(f"{rel}:{number}: #include \"{target}\": no library compiles src/{there}")
            elif lib not in allowed:
                faults.append(f"{rel}:{number}: #include \"{target}\": {name} does not link {lib}")

    # A header of src/ answers to its folder's library, a compiled file to its own target.
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        for fname in sorted(filenames):
            if fname.endswith(SOURCE_SUFFIXES) and not fname.endswith((".cpp", ".c")):
                rel = os.path.relpath(os.path.join(dirpath, fname), src).replace(os.sep, "/")
                lib = owner.get(node_of(rel))
                if lib is not None:
                    check(os.path.join(dirpath, fname), lib, {lib} | closure(targets, lib))
    for name in sorted(targets):
        allowed = {name} | closure(targets, name)
        for p in targets[name][1]:
            check(os.path.join(root, p), name, allowed)
    return faults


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


def heights(nodes, edges):
    """Each node's height: 0 for one that reaches no other, else one above its highest."""
    height = {}

    def visit(v):
        if v not in height:
            height[v] = 0  # a cycle of links, which CMake allows, ends here instead of recursing
            height[v] = 1 + max((visit(w) for w in edges[v] if w in nodes), default=-1)
        return height[v]

    for v in nodes:
        visit(v)
    return height


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    root, targets = read_code_model(os.path.normpath(build))
    src = os.path.join(root, "src")
    nodes, edges = scan(root, src)
    owner, faults = owners(targets)
    faults += layer_faults(root, src, targets, owner)

    print("folder -> folders it includes (include lines)")
    for v in sorted(nodes):
        found = ", ".join(f"{w} ({len(edges[v][w])})" for w in sorted(edges[v]))
        print(f"  {v} -> {found or '-'}")

    cycles = [c for c in strongly_connected(nodes, edges) if len(c) > 1]
    for component in cycles:
        members = set(component)
        print(f"\ncycle between folders: {' <-> '.join(component)}")
        for v in component:
            for w in sorted(edges[v]):
                if w in members:
                    for rel, number, target in edges[v][w]:
                        print(f"  src/{rel}:{number}: #include \"{target}\"")
    if faults:
        print("\nincludes and sources outside the layers CMake links")
        for fault in faults:
            print(f"  {fault}")
    if cycles or faults:
        return 1

    libraries = {owner[n] for n in nodes if n in owner}
    links = {lib: closure(targets, lib) & libraries for lib in libraries}
    height = heights(libraries, links)
    folders = defaultdict(list)
    for n in sorted(nodes):
        if n in owner:
            folders[owner[n]].append(n)
    print("\ntargets of src/ in layers, lowest first (each links only targets on lower lines)")
    for level in range(max(height.values(), default=-1) + 1):
        row = (f"{lib} ({' '.join(folders[lib])})" for lib in sorted(libraries) if height[lib] == level)
        print(f"  {level}: {', '.join(row)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
