#!/usr/bin/env python3
"""Keeps the program's layers as built: fails on an include that reaches up a layer, or
across to a folder the layer does not use, and on a circle of includes between modules.

A module is a header and its source file (imaging/Image.h and imaging/Image.cpp). Only
the product's own folders count; tests and benchmarks may include anything.

    python3 tests/layers/check_layers.py [CHECKOUT]
"""
import os
import re
import sys

# Each product folder and the folders its files may include, itself always allowed. The
# engine (imaging/, codecs included) knows nothing of processes: it includes no worker
# code, and workers/ nothing of the batch.
LAYERS = {
    "imaging": set(),
    "lang": set(),
    "workers": {"imaging"},
    "batch": {"workers", "imaging"},
    "about": {"batch", "lang"},
    "app": {"about", "batch", "workers", "imaging", "lang"},
    "cli": {"batch", "workers", "imaging"},
}
SOURCE = re.compile(r"\.(h|hpp|cpp|cc)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def layer_of(path):
    """The layer a checkout-relative path belongs to, None outside the product."""
    top = path.split("/", 1)[0]
    return top if top in LAYERS else None


def product_files(root):
    for layer in LAYERS:
        for folder, _, names in os.walk(os.path.join(root, layer)):
            for name in names:
                if SOURCE.search(name):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def resolve(root, including, target):
    """The checkout-relative file an include names: beside the including file first, then
    from the checkout's root; None for a file of neither (a library's header)."""
    for base in (os.path.dirname(including), ""):
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def module_of(path):
    return SOURCE.sub("", path)


def circles(edges):
    """Every strongly connected group of more than one module (Tarjan's algorithm)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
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


def check(root):
    problems = []
    edges = {}
    files = sorted(product_files(root))
    if not files:
        return ["no product files under " + root]
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        source_layer = layer_of(path)
        for target in INCLUDE.findall(text):
            included = resolve(root, path, target)
            if included is None:
                continue
            target_layer = layer_of(included)
            if target_layer is None:
                problems.append(f"{path}: includes {included}, which is not part of the product")
                continue
            if target_layer != source_layer and target_layer not in LAYERS[source_layer]:
                problems.append(f"{path}: {source_layer}/ may not include {included}")
            a, b = module_of(path), module_of(included)
            if a != b:
                edges.setdefault(a, set()).add(b)
    for group in circles(edges):
        problems.append("a circle of includes: " + " -> ".join(group))
    return problems


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print("layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
