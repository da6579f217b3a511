#!/usr/bin/env python3
"""Checks that the sources' includes point one way.

    common <- proto <- agent <- apps, tools

apps/ and tools/ reach the layers below them through their public headers
only: no file there includes a private header of agent/ (one outside
agent/include/). Inside agent/ the platform layer sits below the modules: a
file under agent/platform/ includes only other platform files, the platform's
public headers (veltor_agent/platform/) and common/. Between the
agent's modules no chain of includes leads back to where it started, so every
module can be read, built and tested with only what lies below it. The
agent's other folders (host/, access/, session/, media/) only group modules
by what they serve: each file there is a module of its own, or part of the
module it is named after.

Usage: layering_test.py SOURCE_ROOT
Prints every broken rule and exits 1, or exits 0 when there is none.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".cc"}

# The include prefixes of each layer's public headers, lowest layer first.
LAYERS = [
    ("common", ("veltor/",)),
    ("proto", ("veltor_proto/",)),
    ("agent", ("veltor_agent/",)),
]
# Folders above the agent, which nothing below them may reach into.
ABOVE_AGENT = ("apps/", "tools/")
# Folders of the agent that form one module each, besides platform.
MODULE_FOLDERS = ("ctl", "sync")


def sources(root, folder):
    base = root / folder
    if not base.is_dir():
        return []
    return sorted(p for p in base.rglob("*") if p.suffix in SOURCE_SUFFIXES and "node_modules" not in p.parts)


def includes(path):
    return INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace"))


def layer_of_include(name):
    for index, (_, prefixes) in enumerate(LAYERS):
        if name.startswith(prefixes):
            return index
    return None


def check_layers(root):
    """No layer includes a public header of a layer above it."""
    problems = []
    for index, (folder, _) in enumerate(LAYERS):
        for path in sources(root, folder):
            rel = path.relative_to(root).as_posix()
            for name in includes(path):
                target = layer_of_include(name)
                if target is not None and target > index:
                    problems.append(f"{rel} includes {name}, which lies above {folder}/")
                if name.startswith(ABOVE_AGENT):
                    problems.append(f"{rel} includes {name}, which lies above {folder}/")
    return problems


def private_agent_header(root, including, name):
    """The private agent header that a file of apps/ or tools/ includes with
    `name`, or None. A name is first looked up beside the including file and
    in every folder above it up to apps/ or tools/ (each program's own include
    folders), then in agent/, as the programs' include paths would find it."""
    top = root / including.relative_to(root).parts[0]
    folder = including.parent
    while True:
        if (folder / name).is_file():
            return None
        if folder == top:
            break
        folder = folder.parent
    agent = (root / "agent").resolve()
    for candidate in (root / "agent" / name, root / name):
        resolved = candidate.resolve()
        if candidate.is_file() and agent in resolved.parents and (agent / "include") not in resolved.parents:
            return resolved
    return None


def check_above_agent(root):
    """apps/ and tools/ include no private header of agent/."""
    problems = []
    for folder in ABOVE_AGENT:
        for path in sources(root, folder):
            rel = path.relative_to(root).as_posix()
            for name in includes(path):
                target = private_agent_header(root, path, name)
                if target is not None:
                    problems.append(f"{rel} includes {name}, a private header of agent/")
    return problems


def agent_file_of_include(root, including, name):
    """The agent file that a quoted include names, or None for anything else."""
    agent = root / "agent"
    for candidate in (including.parent / name, agent / name, agent / "include" / name):
        if candidate.is_file():
            resolved = candidate.resolve()
            if agent.resolve() in resolved.parents:
                return resolved
    return None


def module_of(root, path):
    """The agent module a file belongs to: its folder's name for platform/,
    ctl/ and sync/; else its own stem (a public header and its source share
    one), except that a private header without a source of its own beside
    it, named after a module there ("host_task.hpp"), belongs to that
    module."""
    agent = root / "agent"
    rel = path.resolve().relative_to(agent.resolve())
    parts = rel.parts
    if parts[0] == "include":
        parts = parts[2:]  # include/veltor_agent/<file>
    if len(parts) > 1 and (parts[0] == "platform" or parts[0] in MODULE_FOLDERS):
        return parts[0]
    stem = pathlib.PurePath(parts[-1]).stem
    folder = path.resolve().parent
    if rel.parts[0] != "include" and not (folder / f"{stem}.cpp").is_file():
        for module in sorted(p.stem for p in folder.glob("*.cpp")):
            if stem.startswith(module + "_"):
                return module
    return stem


def check_platform(root):
    """agent/platform/ includes nothing but itself and common/."""
    problems = []
    platform = (root / "agent" / "platform").resolve()
    public_platform = (root / "agent" / "include" / "veltor_agent" / "platform").resolve()
    for path in sources(root, "agent/platform"):
        rel = path.relative_to(root).as_posix()
        for name in includes(path):
            if name.startswith("veltor/"):
                continue
            target = agent_file_of_include(root, path, name)
            if target is not None and platform not in target.parents and public_platform not in target.parents:
                problems.append(f"{rel} includes {name}: the platform layer includes no module above it")
            elif target is None and name.startswith(("veltor_", "platform/")):
                problems.append(f"{rel} includes {name}: the platform layer includes no module above it")
    return problems


def module_graph(root):
    """Edges between agent modules, each with one include that makes it."""
    edges = {}
    for path in sources(root, "agent"):
        source = module_of(root, path)
        for name in includes(path):
            target_file = agent_file_of_include(root, path, name)
            if target_file is None:
                continue
            target = module_of(root, target_file)
            if target != source:
                edges.setdefault(source, {}).setdefault(target, f"{path.relative_to(root).as_posix()} includes {name}")
    return edges


def strongly_connected(edges):
    """Tarjan's components with more than one module: the include cycles."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for succ in edges.get(node, {}):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return found


def check_cycles(root):
    edges = module_graph(root)
    problems = []
    for component in strongly_connected(edges):
        members = set(component)
        reasons = [
            why for source in component for target, why in sorted(edges.get(source, {}).items()) if target in members
        ]
        problems.append(f"include cycle between {', '.join(component)}: " + "; ".join(reasons))
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    if not (root / "agent").is_dir():
        print(f"{root} has no agent/ folder", file=sys.stderr)
        return 2
    problems = check_layers(root) + check_above_agent(root) + check_platform(root) + check_cycles(root)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
