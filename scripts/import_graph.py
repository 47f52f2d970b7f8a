"""Prints the import graph of the package's Python layer and checks its shape.

Every module of ``sorvane/`` sits in one layer of ``LAYERS`` (lowest first) and may import only
modules of lower layers, at module level or inside a function alike: no cycle, no arrow back up.
No module may exceed ``MAX_LINES`` lines. The compiled modules under ``sorvane/algorithms`` count
as one node, at the bottom. Exits 1 (after printing the graph) when a rule is broken.

Usage: python scripts/import_graph.py [package directory, default: the repository's sorvane/]
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

# Lowest first. A module imports only from the layers below its own.
LAYERS = [
    ("compiled kernels and leaves", ["algorithms", "_version", "input_data", "_parallel", "_interrupts",
                                     "_precomputed", "_density_search", "plotting", "_datafiles"]),
    ("checks of what callers give; the Dask paths; the nearest fitted sample",
     ["_validation", "distributed", "_nearest"]),
    ("conventions and holdout scoring", ["_conventions", "_holdout"]),
    ("the shared estimator skeleton", ["_base"]),
    ("one module per method", ["_graph", "_tree_cut", "_density", "_poisson"]),
    ("selection, and the old module path", ["model_selection", "estimators"]),
    ("the demo", ["demo"]),
    ("the command line", ["cli"]),
    ("entry points", ["__main__", "__init__"]),
]
MAX_LINES = 600
PACKAGE = "sorvane"


def module_name(path: Path, root: Path) -> str:
    parts = path.relative_to(root).with_suffix("").parts
    return "algorithms" if parts[0] == "algorithms" else ".".join(parts)


def target(node_module: str | None, level: int, name: str | None, current: str) -> str | None:
    """The package module an import statement reaches, or None for one outside the package."""
    if level == 0:
        if not node_module or not (node_module == PACKAGE or node_module.startswith(PACKAGE + ".")):
            return None
        parts = node_module.split(".")[1:]
    else:
        package = current.split(".")[:-1] if current != "__init__" else []
        parts = package[: len(package) - (level - 1)] + (node_module.split(".") if node_module else [])
    if not parts and name is not None:
        parts = [name]  # "from . import cli": the submodule, or a name of the package itself
    if not parts:
        return "__init__"
    return "algorithms" if parts[0] == "algorithms" else parts[0]


def imports_of(path: Path, current: str, modules: set[str]) -> set[str]:
    tree = ast.parse(path.read_text(), filename=str(path))
    found: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                reached = target(alias.name, 0, None, current)
                if reached:
                    found.add(reached)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                reached = target(node.module, node.level, alias.name, current)
                if reached and reached not in modules:
                    reached = "__init__"  # a name defined by the package itself
                if reached:
                    found.add(reached)
    if current == "__init__":
        # The package hands on its public names lazily, by a table of name -> defining module.
        for node in ast.walk(tree):
            if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "_PUBLIC" for t in node.targets):
                found.update(ast.literal_eval(node.value).values())
    found.discard(current)
    return found


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    """One cycle of ``graph`` as a list of modules, or None (iterative depth-first search)."""
    state: dict[str, int] = {}
    for start in graph:
        if state.get(start):
            continue
        stack = [(start, iter(sorted(graph[start])))]
        path = [start]
        state[start] = 1
        while stack:
            node, children = stack[-1]
            child = next(children, None)
            if child is None:
                state[node] = 2
                stack.pop()
                path.pop()
            elif state.get(child) == 1:
                return path[path.index(child):] + [child]
            elif not state.get(child):
                state[child] = 1
                stack.append((child, iter(sorted(graph.get(child, ())))))
                path.append(child)
    return None


def main(argv: list[str]) -> int:
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / PACKAGE
    layer_of = {name: index for index, (_, names) in enumerate(LAYERS) for name in names}
    files = {}
    for path in sorted(root.rglob("*.py")):
        files.setdefault(module_name(path, root), []).append(path)
    modules = set(files)
    graph: dict[str, set[str]] = {name: set() for name in modules}
    for name, paths in files.items():
        for path in paths:
            graph[name] |= imports_of(path, name if name != "algorithms" else "algorithms.x", modules)
    graph["algorithms"] = set()  # the compiled modules' package files import only each other

    problems = []
    for name in sorted(modules - set(layer_of)):
        problems.append(f"{name} is in no layer: add it to LAYERS in {Path(__file__).name}")
    print(f"Import graph of {root} (lowest layer first; arrows point to what a module imports):")
    for index, (title, names) in enumerate(LAYERS):
        print(f"layer {index}: {title}")
        for name in names:
            if name not in modules:
                continue
            arrows = sorted(graph[name], key=lambda other: (layer_of.get(other, -1), other))
            print(f"  {name} -> {', '.join(arrows) if arrows else '(nothing of the package)'}")
            for other in arrows:
                if other in layer_of and layer_of[other] >= layer_of[name]:
                    problems.append(f"{name} (layer {layer_of[name]}) imports {other} (layer {layer_of[other]}): "
                                    "an arrow that does not point down")
    cycle = find_cycle(graph)
    if cycle:
        problems.append("cycle: " + " -> ".join(cycle))
    for name, paths in sorted(files.items()):
        for path in paths:
            lines = len(path.read_text().splitlines())
            if lines > MAX_LINES:
                problems.append(f"{path.relative_to(root.parent)} has {lines} lines, more than {MAX_LINES}")
    longest = max((len(p.read_text().splitlines()), str(p.relative_to(root.parent))) for ps in files.values() for p in ps)
    print(f"longest module: {longest[1]} ({longest[0]} lines; at most {MAX_LINES})")
    if problems:
        print("\n".join(["FAILED:"] + problems))
        return 1
    print("no cycle, every arrow points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
