"""Lays out, for the Windows interpreter of the Windows leg, the Python
packages the plug-in and its test suite use, at the versions the project
pins. Nothing is installed under Wine: they go into a folder put on that
interpreter's path. Run by the Linux environment's interpreter.

    python packages.py wheels DOWNLOADS SITE
        The plug-in's dependencies and its extras as pyproject.toml lists them
        (tools/requirements.py reads them), closed over their requirements as
        they read on 64-bit Windows (from each wheel's own metadata), at the
        versions constraints.txt pins: a package without a pin there stops
        it. Each comes as its Windows wheel from the package index; a
        pure-Python package that the index only has as source is copied from
        the Linux environment instead, when that has the pinned version (pure
        Python reads the same on both systems). Left out: the build's tools
        (the wheel's build lays out its own), what only Linux needs (an X
        display), numpy and imageio, for which the leg puts small stand-ins in
        place under Wine, and matplotlib, which needs the real numpy (the odds
        command then prints its table without the chart, and the chart's
        tests skip).

    python packages.py left-out
        The packages of the test extra the leg leaves out by design (for
        its check that the wheel's requirements are all at hand).

    python packages.py wheelhouse DOWNLOADS FOLDER EXTRA
        The odds tool's extra EXTRA (odds/pyproject.toml) closed over its
        requirements as above, each as its Windows wheel in FOLDER, at the
        versions constraints.txt pins, or tools/windows/constraints.txt where
        that pins another one for Wine: what `pip install --no-index
        --find-links FOLDER` of the odds tool's wheel with that extra needs,
        as a user's pip would fetch it from the package index.
"""

import email.parser
import importlib.metadata as metadata
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

from packaging.requirements import Requirement

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
import requirements  # noqa: E402  (tools/requirements.py: the lists and their pins)
from versions import versions  # noqa: E402  (tools/windows/versions.toml)

STAND_INS = {"numpy", "imageio"}
LINUX_ONLY = {"pytest-xvfb", "pyvirtualdisplay"}
NEEDS_REAL_NUMPY = {"matplotlib"}

# The Windows interpreter's release, for its environment markers.
PYTHON = versions()["python"]["version"]
WINDOWS = {
    "os_name": "nt",
    "sys_platform": "win32",
    "platform_system": "Windows",
    "platform_machine": "AMD64",
    "platform_release": "10",
    "platform_version": "10.0.19045",
    "python_version": ".".join(PYTHON.split(".")[:2]),
    "python_full_version": PYTHON,
    "implementation_name": "cpython",
    "implementation_version": PYTHON,
    "platform_python_implementation": "CPython",
    "extra": "",
}


def installed(name):
    try:
        return metadata.distribution(name)
    except metadata.PackageNotFoundError:
        return None


def on_windows(lines):
    """The names of the requirements among `lines` that 64-bit Windows needs."""
    names = []
    for line in lines:
        req = Requirement(line)
        if req.marker is None or req.marker.evaluate(WINDOWS):
            names.append(requirements.canonical(req.name))
    return names


def roots():
    """The packages the plug-in and its extras name on 64-bit Windows."""
    return on_windows(line for where, listed in requirements.listed().items()
                      if where.split(": ")[-1] not in ("build-system", "build") for line in listed)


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
        if requirements.canonical(parts[0]) == name and parts[1] == version:
            return wheel
    return None


def wheel_requires(wheel):
    """The requirements a wheel's metadata states (Requires-Dist)."""
    with zipfile.ZipFile(wheel) as archive:
        name = next(n for n in archive.namelist()
                    if n.count("/") == 1 and n.endswith(".dist-info/METADATA"))
        metadata_text = archive.read(name).decode("utf-8")
    return email.parser.Parser().parsestr(metadata_text).get_all("Requires-Dist") or []


# Pins of the Windows leg that differ from constraints.txt (Wine's limits).
WINE_PINS = Path(__file__).resolve().with_name("constraints.txt")


def wheelhouse(downloads, folder, extra):
    """The Windows wheels of the odds tool's `extra` and all they bring, in `folder`."""
    downloads.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    pinned = requirements.pins() | requirements.pins(WINE_PINS)
    todo, seen = sorted(on_windows(requirements.listed()[f"odds: extra {extra}"]), reverse=True), set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        version = pinned.get(name)
        if version is None:
            sys.exit(f"no version pinned in constraints.txt for {name} (needed on Windows)")
        if not (wheel_for(name, version, downloads) or download_wheel(name, version, downloads)):
            sys.exit(f"no Windows wheel of {name} {version}")
        wheel = wheel_for(name, version, downloads)
        shutil.copy(wheel, folder)
        print(f"  {name} {version}")
        todo.extend(sorted(set(on_windows(wheel_requires(wheel))) - seen, reverse=True))


def wheels(downloads, site):
    downloads.mkdir(parents=True, exist_ok=True)
    site.mkdir(parents=True, exist_ok=True)
    pinned = requirements.pins()
    todo, laid_out = sorted(roots(), reverse=True), set()
    while todo:
        name = todo.pop()
        if name in laid_out or name in STAND_INS | LINUX_ONLY | NEEDS_REAL_NUMPY:
            continue
        laid_out.add(name)
        version = pinned.get(name)
        if version is None:
            sys.exit(f"no version pinned in constraints.txt for {name} (needed on Windows)")
        dist = installed(name)
        if wheel_for(name, version, downloads) or download_wheel(name, version, downloads):
            wheel = wheel_for(name, version, downloads)
            with zipfile.ZipFile(wheel) as archive:
                archive.extractall(site)
            needs = wheel_requires(wheel)
            print(f"  {name} {version}: Windows wheel")
        elif dist is not None and dist.version == version and is_pure(dist):
            copy_installed(dist, site)
            needs = dist.requires or []
            print(f"  {name} {version}: pure Python, copied from the Linux environment")
        else:
            sys.exit(f"no Windows wheel of {name} {version}, and no pure-Python copy of it here")
        todo.extend(sorted(set(on_windows(needs)) - laid_out, reverse=True))


def main():
    if sys.argv[1] == "wheels":
        wheels(Path(sys.argv[2]), Path(sys.argv[3]))
    elif sys.argv[1] == "wheelhouse":
        wheelhouse(Path(sys.argv[2]), Path(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "left-out":
        print(" ".join(sorted(NEEDS_REAL_NUMPY)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
