"""The wheel exactly as users get it, checked on every `make test` (the suite
itself runs on the test build, which carries the test-only probes):

1. `pip wheel .` with none of the project's own build options (no test
   probes, no warnings as errors), in build/user-wheel/ so that a later run
   recompiles only what changed;
2. the wheel holds the three modules and none of the test-only files;
3. pip installs it into a scratch virtual environment that sees this
   environment's packages after its own (the pinned dependencies, nothing
   fetched);
4. there, with the host stand-ins on the path, a hidden X display and a
   sample page for the installer's import-time edit, `Quorvex`,
   `Add_strategy_Quorvex` and `quorvex_odds._odds` load from that install,
   and a native estimate gives the figure the test build gives.

    python tools/user_wheel.py
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "user-wheel"
MODULES = ("Quorvex", "Add_strategy_Quorvex", "quorvex_odds._odds")
TEST_ONLY = ("_quorvex_probe", "round_probe")
ESTIMATE = (1, 100, 20, 50, True)   # the prompt's example: base unit 1, balance 100, goal 20, loss 50


def step(text):
    print(f"==> {text}", flush=True)


def plain_environment():
    """This environment without anything that would pass build options on."""
    return {k: v for k, v in os.environ.items() if k != "CMAKE_ARGS" and not k.startswith("SKBUILD")}


def build_wheel():
    dist = OUT / "dist"
    shutil.rmtree(dist, ignore_errors=True)
    # The build folder is the only setting: it keeps this build apart from
    # the test build's (build/<wheel tag>), which has the probes in its cache.
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "-C", "build-dir=build/user-wheel/{wheel_tag}", "-w", str(dist), str(ROOT)],
                   cwd=ROOT, env=plain_environment(), check=True)
    [wheel] = dist.glob("quorvex-*.whl")
    return wheel


def check_contents(wheel):
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    tops = {name.split("/")[0].split(".")[0] for name in names}
    problems = [f"carries the test-only {name}" for name in TEST_ONLY if name in tops]
    for module in MODULES:
        *package, stem = module.split(".")
        prefix = "/".join([*package, stem + "."])
        if not any(n.startswith(prefix) and n.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
                   for n in names):
            problems.append(f"lacks the module {module}")
    return problems


def scratch_environment(wheel):
    venv = OUT / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--clear", str(venv)], check=True)
    python = venv / "bin" / "python"
    site = Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                               check=True, capture_output=True, text=True).stdout.strip())
    (site / "zz_environment.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-deps",
                    "--no-index", "--ignore-installed", str(wheel)], check=True)
    return python, site


def loads(python):
    """What `python` reports when it loads the modules the way the host does."""
    page = OUT / "page"
    shutil.rmtree(page, ignore_errors=True)
    page.mkdir(parents=True)
    shutil.copy(ROOT / "tools" / "sample_index.html", page / "index.html")
    env = plain_environment() | {"PYTHONPATH": str(ROOT / "host")}
    done = subprocess.run([str(python), __file__, "--inside", str(page)], cwd=page, env=env,
                          capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        sys.exit(f"{python} could not load the modules:\n{done.stdout}{done.stderr}")
    return dict(line.split(" ", 1) for line in done.stdout.splitlines())


def inside(page):
    """Run by the interpreter under check: loads the modules, prints where
    each came from and one native estimate."""
    tools = Path(__file__).resolve().parent
    sys.path[:] = [p for p in sys.path if Path(p).resolve() != tools]   # not on the host's path
    import importlib
    import random
    sys._MEIPASS = page   # the installer edits the page of a frozen host: the sample page here
    for name in MODULES:
        print(name, importlib.import_module(name).__file__)
    import Quorvex
    random.seed(1)
    print("estimate", repr(Quorvex.Quorvex_Percentage(*ESTIMATE)))


def main():
    step("the wheel as users get it: pip wheel . without the project's build options")
    wheel = build_wheel()
    problems = check_contents(wheel)
    if problems:
        sys.exit(f"{wheel.name}: " + "; ".join(problems))
    step(f"{wheel.relative_to(ROOT)} installed by pip into a scratch environment, its modules loaded")
    python, site = scratch_environment(wheel)
    sys.path.insert(0, str(ROOT / "tools"))
    from display import virtual_display
    with virtual_display():
        user, tested = loads(python), loads(sys.executable)
    for name in MODULES:
        if not Path(user[name]).is_relative_to(site):
            sys.exit(f"{name} loaded from {user[name]}, not from the scratch install in {site}")
        print(f"    {name}: {Path(user[name]).relative_to(ROOT)}")
    if user["estimate"] != tested["estimate"]:
        sys.exit(f"Quorvex_Percentage{ESTIMATE} gives {user['estimate']} from the user's wheel, "
                 f"{tested['estimate']} from the test build")
    print(f"    Quorvex_Percentage{ESTIMATE} after random.seed(1): {user['estimate']}, as the test build")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside(sys.argv[2])
    else:
        main()
