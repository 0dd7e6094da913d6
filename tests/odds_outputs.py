"""Helpers of the odds command's output tests: the command run in a child,
and its text grid read back into cells."""

import subprocess
import sys

from conftest import ROOT


def run_command(*args, timeout=300, env=None):
    return subprocess.run([sys.executable, "-m", "quorvex_odds", *args], cwd=ROOT,
                          capture_output=True, text=True, timeout=timeout, env=env)


def grid_cells(out):
    """{(goal text, loss text): (unit with marks, chance text)} read from the
    map's text grid, slice by slice."""
    cells = {}
    lines = out.splitlines()
    i = 0
    while i < len(lines):
        words = lines[i].split()
        if words[:1] == ["goal"] and len(words) > 1 and all(w.startswith("+") for w in words[1:]):
            goals = [w[1:] for w in words[1:]]
            assert lines[i + 1].split() == ["loss", "limit"]
            i += 2
            while i + 1 < len(lines) and lines[i].strip() and not lines[i].startswith("Each") \
                    and lines[i].split()[0][0].isdigit():
                top, bottom = lines[i].split(), lines[i + 1].split()
                loss = top[0]
                assert len(top) == len(goals) + 1 and len(bottom) == len(goals), (lines[i], lines[i + 1])
                for goal, unit, chance in zip(goals, top[1:], bottom):
                    cells[goal, loss] = (unit, chance)
                i += 2
            continue
        i += 1
    return cells
