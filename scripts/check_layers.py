#!/usr/bin/env python3
"""Fails when a source file includes from a layer above its own.

The layers, lowest first; a file may include from its own layer or any lower one. The order is written
down in CONTRIBUTING.md; change both together.
"""
import pathlib
import re
import sys

LAYERS = ["base", "json", "models", "logging", "runtime", "events", "storage", "resolume", "services",
          "commands", "app", "shell"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    parts = pathlib.PurePosixPath(path).parts
    return parts[0] if len(parts) > 1 and parts[0] in LAYERS else None


def check(src_root):
    src_root = pathlib.Path(src_root)
    problems = []
    for file in sorted(src_root.rglob("*")):
        if file.suffix not in (".h", ".cpp") or not file.is_file():
            continue
        relative = file.relative_to(src_root).as_posix()
        own = layer_of(relative)
        if own is None:
            continue  # main.cpp sits above every layer
        for match in INCLUDE.finditer(file.read_text(encoding="utf-8", errors="replace")):
            target = layer_of(match.group(1))
            if target is None:
                problems.append(f"src/{relative}: includes \"{match.group(1)}\", which is in no layer")
            elif LAYERS.index(target) > LAYERS.index(own):
                problems.append(f"src/{relative}: {own} includes \"{match.group(1)}\" from {target}, a layer above")
    return problems


def main():
    src_root = sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = check(src_root)
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} include(s) against the layer order: " + " < ".join(LAYERS))
        return 1
    print("layers: every include looks down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
