#!/usr/bin/env python3
"""Prints what each page's own script and style sheet weigh in the page build, before compression,
against the goals set for them: `page_weight.py DIST_DIR`. The shared chunks are listed apart.
Exits 1 when the settings page is over its goals."""
import pathlib
import re
import sys

GOALS = {"settings": (60_000, 20_000)}  # script, style sheet, in bytes


def main() -> int:
    assets = pathlib.Path(sys.argv[1]) / "assets"
    sizes: dict[str, dict[str, int]] = {}
    for f in sorted(assets.iterdir()):
        name, _, ext = f.name.rpartition(".")
        # The content hash is eight characters that may hold a hyphen themselves.
        m = re.fullmatch(r"(.*)-[A-Za-z0-9_-]{8}", name)
        chunk = m.group(1) if m else name
        sizes.setdefault(chunk, {})[ext] = sizes.get(chunk, {}).get(ext, 0) + f.stat().st_size
    over = False
    for chunk, by_ext in sizes.items():
        script, style = by_ext.get("js", 0), by_ext.get("css", 0)
        line = f"page weight: {chunk}: script {script} bytes, style sheet {style} bytes"
        if chunk in GOALS:
            goal_js, goal_css = GOALS[chunk]
            line += f" (goals: script <= {goal_js // 1000} KB, style sheet <= {goal_css // 1000} KB)"
            over = over or script > goal_js or style > goal_css
        print(line)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
