"""Run by the Windows interpreter after the wheel is installed: fails when a
requirement of the installed quorvex (its test extra included) is not at hand
at a version it accepts, among the packages beside it. The arguments name the
packages the leg leaves out by design (packages.py left-out)."""

import importlib.metadata as metadata
import sys

from packaging.requirements import Requirement


def same_name(a, b):
    return a.lower().replace("_", "-") == b.lower().replace("_", "-")


def main(left_out):
    wanted = [Requirement(r) for r in metadata.requires("quorvex")]
    missing = [str(r) for r in wanted
               if (r.marker is None or r.marker.evaluate({"extra": "test"})) and r.name not in left_out
               and not any(same_name(d.metadata["Name"], r.name)
                           and r.specifier.contains(d.version, prereleases=True)
                           for d in metadata.distributions())]
    if missing:
        sys.exit(f"not found beside the installed wheel: {missing}")


if __name__ == "__main__":
    main(set(sys.argv[1:]))
