#!/usr/bin/env python3
"""Checks that the sources of each module include only what its library declares.

The first argument is the file the build writes: one line per module library,
"name|folder|public deps|private deps" with the deps separated by commas. The second is src/.
A module may include its own folder, the folders of the libraries it declares, and whatever
those declare publicly (as the build passes their include requirements on). An include of a
folder that is no module (a third-party header found through src/) is left alone.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_edges(path):
    modules = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if not line.strip():
            continue
        name, folder, public, private = line.split("|")
        modules[name] = {
            "folder": folder,
            "public": [d for d in public.split(",") if d],
            "private": [d for d in private.split(",") if d],
        }
    return modules


def public_closure(modules, name, seen):
    for dep in modules.get(name, {}).get("public", []):
        if dep in modules and dep not in seen:
            seen.add(dep)
            public_closure(modules, dep, seen)
    return seen


def allowed_folders(modules, name):
    allowed = {name}
    for dep in modules[name]["public"] + modules[name]["private"]:
        if dep in modules:
            allowed.add(dep)
            public_closure(modules, dep, allowed)
    return {modules[m]["folder"] for m in allowed}


def folder_of(include, folders):
    # The longest module folder the include path starts with ("platform/qt" before "platform").
    best = None
    for folder in folders:
        if include.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def find_cycle(modules):
    # Depth-first over the declared edges; a module met again on the current path closes a cycle.
    state, path = {}, []

    def visit(name):
        state[name] = "open"
        path.append(name)
        for dep in modules[name]["public"] + modules[name]["private"]:
            if dep not in modules:
                continue
            if state.get(dep) == "open":
                return path[path.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep)
                if cycle:
                    return cycle
        path.pop()
        state[name] = "done"
        return None

    for name in sorted(modules):
        if name not in state:
            cycle = visit(name)
            if cycle:
                return cycle
    return None


def main():
    modules = read_edges(sys.argv[1])
    src = pathlib.Path(sys.argv[2])
    # Libraries built from outside src/ (the page table) have no includes of ours to check.
    modules = {n: m for n, m in modules.items() if not m["folder"].startswith("..")}
    folders = {m["folder"] for m in modules.values()}
    by_folder = {m["folder"]: name for name, m in modules.items()}
    faults = []
    cycle = find_cycle(modules)
    if cycle:
        faults.append("the modules depend on each other in a circle: " + " -> ".join(cycle))
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        relative = str(path.relative_to(src))
        owner = folder_of(relative, folders)
        if owner is None:
            # Every source must belong to a module of the build, or its includes go unchecked.
            faults.append(f"{relative}: its folder is no module of the build")
            continue
        name = by_folder[owner]
        allowed = allowed_folders(modules, name)
        for include in INCLUDE.findall(path.read_text(errors="replace")):
            target = folder_of(include, folders)
            if target is not None and target not in allowed:
                faults.append(f"{relative}: includes \"{include}\", but {name} does not "
                              f"declare the module of {target}/")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) cross a module edge the build does not declare")
        return 1
    print(f"{len(by_folder)} modules, every include inside its declared edges")
    return 0


if __name__ == "__main__":
    sys.exit(main())
