#!/usr/bin/env python3
"""Modules of src/ (a .cpp and its .h are one module) that include each other's headers
in a loop. Prints each loop found; exits 1 when there is one."""
import os
import re
import sys

SRC = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def modules(src):
    graph = {}
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".c", ".cpp", ".h")):
                continue
            path = os.path.join(root, name)
            mod = os.path.splitext(os.path.relpath(path, src))[0]
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                target = os.path.normpath(os.path.join(root, inc))
                if not os.path.exists(target):
                    target = os.path.normpath(os.path.join(src, inc))
                if os.path.exists(target):
                    dep = os.path.splitext(os.path.relpath(target, src))[0]
                    if dep != mod:
                        graph.setdefault(mod, set()).add(dep)
            graph.setdefault(mod, set())
    return graph


def cycles(graph):
    found, state, stack = [], {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(graph[n]):
            if state.get(m) == 1:
                found.append(stack[stack.index(m):] + [m])
            elif m not in state:
                visit(m)
        stack.pop()
        state[n] = 2
    for n in sorted(graph):
        if n not in state:
            visit(n)
    return found


if __name__ == "__main__":
    loops = cycles(modules(SRC))
    for loop in loops:
        print("include loop: " + " -> ".join(loop))
    sys.exit(1 if loops else 0)
