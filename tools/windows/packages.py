"""Lays out, for the Windows interpreter of the Windows leg, the Python
packages the plug-in and its test suite use, as the Linux environment has
them. Nothing is installed under Wine: they go into a folder put on that
interpreter's path. Run by the Linux environment's interpreter.

    python packages.py wheels DOWNLOADS SITE
        The plug-in's dependencies and its extras as pyproject.toml lists them
        (tools/requirements.py reads them), closed over their requirements as
        they read on 64-bit Windows, at the versions constraints.txt pins: a
        package without a pin there stops it. Each comes as its Windows wheel
        from the package index; a pure-Python package that the index only has
        as source is copied from the Linux environment instead (pure Python
        reads the same on both systems). Left out: the build's tools (the
        wheel's build fetches its own), what only Linux needs (an X display), numpy and imageio, for which
        the leg puts small stand-ins in place under Wine, and matplotlib,
        which needs the real numpy (the odds command then prints its table
        without the chart, and the chart's tests skip).

    python packages.py left-out
        The packages of the test extra the leg leaves out by design (for
        its check that the wheel's requirements are all at hand).
"""

import importlib.metadata as metadata
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

from packaging.markers import Marker
from packaging.requirements import Requirement

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import requirements  # noqa: E402  (tools/requirements.py: the lists and their pins)

STAND_INS = {"numpy", "imageio"}
LINUX_ONLY = {"pytest-xvfb", "pyvirtualdisplay"}
NEEDS_REAL_NUMPY = {"matplotlib"}

WINDOWS = {
    "os_name": "nt",
    "sys_platform": "win32",
    "platform_system": "Windows",
    "platform_machine": "AMD64",
    "platform_release": "10",
    "platform_version": "10.0.19045",
    "python_version": "3.12",
    "python_full_version": "3.12.9",
    "implementation_name": "cpython",
    "implementation_version": "3.12.9",
    "platform_python_implementation": "CPython",
    "extra": "",
}


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def installed(name):
    try:
        return metadata.distribution(name)
    except metadata.PackageNotFoundError:
        return None


def closure(roots):
    """Names of the packages the roots need on Windows, roots included."""
    wanted, todo = {}, list(roots)
    while todo:
        name = canonical(todo.pop())
        if name in wanted or name in STAND_INS | LINUX_ONLY | NEEDS_REAL_NUMPY:
            continue
        dist = installed(name)
        wanted[name] = dist
        for line in (dist.requires or []) if dist else []:
            req = Requirement(line)
            if req.marker is None or Marker(str(req.marker)).evaluate(WINDOWS):
                todo.append(req.name)
    return wanted


def roots():
    """The packages the plug-in and its extras name on 64-bit Windows."""
    names = []
    for where, listed in requirements.listed().items():
        if where in ("build-system", "build"):
            continue
        for line in listed:
            req = Requirement(line)
            if req.marker is None or req.marker.evaluate(WINDOWS):
                names.append(req.name)
    return names


def download_wheel(name, version, downloads):
    spec = f"{name}=={version}"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--only-binary=:all:",
         "--platform", "win_amd64", "--python-version", "3.12", "--implementation", "cp",
         "-d", str(downloads), spec],
        capture_output=True, text=True)
    return done.returncode == 0


def is_pure(dist):
    wheel = dist.read_text("WHEEL") or ""
    return "Root-Is-Purelib: true" in wheel


def copy_installed(dist, site):
    for file in dist.files or []:
        if file.parts[0] == ".." or "__pycache__" in file.parts:
            continue  # console scripts and compiled bytecode are not needed
        source = Path(dist.locate_file(file))
        target = site / file
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)


def wheel_for(name, version, downloads):
    for wheel in downloads.glob("*.whl"):
        parts = wheel.name.split("-")
        if canonical(parts[0]) == name and parts[1] == version:
            return wheel
    return None


def wheels(downloads, site):
    downloads.mkdir(parents=True, exist_ok=True)
    site.mkdir(parents=True, exist_ok=True)
    pinned = requirements.pins()
    needed = closure(roots())
    unpinned = sorted(set(needed) - set(pinned))
    if unpinned:
        sys.exit(f"no version pinned in constraints.txt for {', '.join(unpinned)}")
    for name, dist in sorted(needed.items()):
        version = pinned[name]
        if wheel_for(name, version, downloads) or download_wheel(name, version, downloads):
            with zipfile.ZipFile(wheel_for(name, version, downloads)) as wheel:
                wheel.extractall(site)
            print(f"  {name} {version}: Windows wheel")
        elif dist is not None and dist.version == version and is_pure(dist):
            copy_installed(dist, site)
            print(f"  {name} {version}: pure Python, copied from the Linux environment")
        else:
            sys.exit(f"no Windows wheel of {name} {version}, and no pure-Python copy of it here")


def main():
    if sys.argv[1] == "wheels":
        wheels(Path(sys.argv[2]), Path(sys.argv[3]))
    elif sys.argv[1] == "left-out":
        print(" ".join(sorted(NEEDS_REAL_NUMPY)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
