#!/usr/bin/env python3
"""The include graph of app/: each folder is a module ("state/"), and so is
each file at app/'s root by its stem ("intake"); an arrow for every quoted
include of another module's header. Tests are left out.

    scripts/include_graph.py [root]          prints module -> modules it includes
    scripts/include_graph.py --check [root]  exits 1 when two or more modules
                                             include each other (a cycle)
"""
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def module_of(rel):
    parts = rel.split('/')
    return parts[0] + '/' if len(parts) > 1 else os.path.splitext(parts[0])[0]


def graph(root):
    app = os.path.join(root, 'app')
    edges = defaultdict(set)
    for folder, dirs, files in os.walk(app):
        dirs[:] = [d for d in dirs if not (folder == app and d == 'tests')]
        for name in files:
            if not name.endswith(('.cpp', '.hpp', '.inc')):
                continue
            path = os.path.join(folder, name)
            src = module_of(os.path.relpath(path, app))
            edges[src]
            with open(path, errors='replace') as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and m.group(1).startswith('app/'):
                        dst = module_of(m.group(1)[4:])
                        if dst != src:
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


def main(argv):
    check = '--check' in argv
    args = [a for a in argv if a != '--check']
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    edges = graph(root)
    found = cycles(edges)
    if not check:
        for m in sorted(edges):
            print(f"{m:14} -> {' '.join(sorted(edges[m]))}")
    for group in found:
        print('cycle: ' + ' '.join(group), file=sys.stderr)
    return 1 if check and found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
