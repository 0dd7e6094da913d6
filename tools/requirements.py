"""The Python packages the project's environments install, read from the
places that list them, pyproject.toml (the build's requirements, the build
tools a build without isolation needs, dependency group `build`, the
plug-in's dependencies and every extra) and the odds tool's
odds/pyproject.toml (its build's requirements, dependencies and extras).
Their versions are pinned in constraints.txt beside the first.

    python tools/requirements.py
        One requirement a line (markers kept), as `pip install -c
        constraints.txt -r FILE` reads them; `make` installs these. A listed
        package without a pin stops it, before anything is installed.

    python tools/requirements.py --pin NAME
        The version constraints.txt pins for NAME.
"""

import re
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYPROJECT = ROOT / "pyproject.toml"
CONSTRAINTS = ROOT / "constraints.txt"


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def requirement_name(requirement):
    """The package a requirement names: "pytest-xvfb; sys_platform == 'linux'"
    names pytest-xvfb."""
    return canonical(re.match(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)", requirement).group(1))


def lists_of(pyproject, prefix=""):
    data = tomllib.loads(Path(pyproject).read_text(encoding="utf-8"))
    lists = {f"{prefix}build-system": data["build-system"]["requires"],
             f"{prefix}build": data.get("dependency-groups", {}).get("build", []),
             f"{prefix}dependencies": data["project"].get("dependencies", [])}
    for extra, requirements in data["project"].get("optional-dependencies", {}).items():
        lists[f"{prefix}extra {extra}"] = requirements
    return lists


def listed(pyproject=PYPROJECT):
    """Every requirement pyproject.toml lists, and the odds tool's
    odds/pyproject.toml beside it, by where it is listed ("build-system",
    "extra test", "odds: extra chart", ...)."""
    lists = lists_of(pyproject)
    odds = Path(pyproject).parent / "odds" / "pyproject.toml"
    if odds.is_file():
        lists |= lists_of(odds, "odds: ")
    return lists


def all_requirements(pyproject=PYPROJECT):
    """The requirements of every list, each once, in the order they are listed."""
    seen = {}
    for requirements in listed(pyproject).values():
        for requirement in requirements:
            seen.setdefault(requirement.strip(), None)
    return list(seen)


def pins(constraints=CONSTRAINTS):
    """name -> version of each `name==version` line of the constraints file.
    A line that is not such a pin is refused: a range would not reproduce."""
    pinned = {}
    for number, line in enumerate(Path(constraints).read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        match = re.fullmatch(r"([A-Za-z0-9][A-Za-z0-9._-]*)\s*==\s*([A-Za-z0-9.+!_-]+)", line)
        if match is None:
            raise ValueError(f"{constraints}:{number}: not a pin (name==version): {line}")
        pinned[canonical(match.group(1))] = match.group(2)
    return pinned


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--pin":
        version = pins().get(canonical(sys.argv[2]))
        if version is None:
            sys.exit(f"no version pinned in {CONSTRAINTS.name} for {sys.argv[2]}")
        print(version)
    elif len(sys.argv) == 1:
        wanted = all_requirements()
        unpinned = sorted({requirement_name(r) for r in wanted} - set(pins()))
        if unpinned:
            sys.exit(f"listed in {PYPROJECT.name} but not pinned in {CONSTRAINTS.name}: "
                     f"{', '.join(unpinned)}")
        print("\n".join(wanted))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
