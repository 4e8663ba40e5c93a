#!/usr/bin/env python3
"""The include graph of the program's sources. A module is each folder of
platform/ ("platform/base") and of libs/ ("libs/contracts"), each folder of
app/ ("app/state/") and each file at app/'s root by its stem ("app/intake");
an arrow for every include of another module's header, quoted or bracketed.
A library's headers are found by the folder under its include/ ("base/json.hpp"
is platform/base), app's by their path ("app/state/state.hpp"). Tests are left
out.

    scripts/include_graph.py [root]          prints module -> modules it includes
    scripts/include_graph.py --check [root]  exits 1 on a broken rule:
        two or more modules include each other (a cycle);
        platform/ includes something of libs/ or app/;
        libs/ includes something of app/;
        a module other than the entry points includes the command layer.
"""
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
SOURCES = ('.cpp', '.hpp', '.inc', '.h', '.c')
COMMANDS = 'app/commands/'
# Only these start the program, so only they may reach the command table.
ENTRY_POINTS = {'app/desktop/', 'app/headless', 'app/main'}
# A lower area may not include a higher one.
RANK = {'platform': 0, 'libs': 1, 'app': 2}


def area(module):
    return module.split('/', 1)[0]


def app_module(rel):
    parts = rel.split('/')
    return 'app/' + (parts[0] + '/' if len(parts) > 1 else os.path.splitext(parts[0])[0])


def library_headers(root):
    """The first component of a library's include path -> its module."""
    owners = {}
    for top in ('platform', 'libs'):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for lib in sorted(os.listdir(base)):
            inc = os.path.join(base, lib, 'include')
            if os.path.isdir(inc):
                for name in os.listdir(inc):
                    owners[name] = f'{top}/{lib}'
    return owners


def sources(root):
    """(module, path) of every source outside the tests."""
    for top in ('platform', 'libs'):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for lib in sorted(os.listdir(base)):
            folder = os.path.join(base, lib)
            if not os.path.isdir(folder):
                continue
            for where, dirs, files in os.walk(folder):
                dirs[:] = [d for d in dirs if not (where == folder and d == 'tests')]
                for name in files:
                    if name.endswith(SOURCES):
                        yield f'{top}/{lib}', os.path.join(where, name)
    app = os.path.join(root, 'app')
    for where, dirs, files in os.walk(app):
        dirs[:] = [d for d in dirs if not (where == app and d == 'tests')]
        for name in files:
            if name.endswith(SOURCES):
                path = os.path.join(where, name)
                yield app_module(os.path.relpath(path, app)), path


def graph(root):
    owners = library_headers(root)
    edges = defaultdict(set)
    for src, path in sources(root):
        edges[src]
        with open(path, errors='replace') as f:
            for line in f:
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target.startswith('app/'):
                    dst = app_module(target[4:])
                else:
                    dst = owners.get(target.split('/', 1)[0]) if '/' in target else None
                if dst and dst != src:
                    edges[src].add(dst)
    return edges


def cycles(edges):
    """Strongly connected groups of more than one module (Tarjan)."""
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def broken_rules(edges):
    """One line per broken rule, cycles first."""
    out = ['cycle: ' + ' '.join(group) for group in cycles(edges)]
    for src in sorted(edges):
        for dst in sorted(edges[src]):
            if RANK[area(dst)] > RANK[area(src)]:
                out.append(f'upward: {src} includes {dst}')
            elif dst == COMMANDS and src not in ENTRY_POINTS:
                out.append(f'commands: {src} includes {dst} (only the entry points may)')
    return out


def main(argv):
    check = '--check' in argv
    args = [a for a in argv if a != '--check']
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    edges = graph(root)
    found = broken_rules(edges)
    if not check:
        for m in sorted(edges):
            print(f"{m:24} -> {' '.join(sorted(edges[m]))}")
    for line in found:
        print(line, file=sys.stderr)
    return 1 if check and found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
