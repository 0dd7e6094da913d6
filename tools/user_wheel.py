"""The wheels exactly as users get them, checked on every `make test` (the
suite itself runs on the test build, which carries the test-only probes):

1. `pip wheel .` (the plug-in) and `pip wheel ./odds` (the odds tool) with
   none of the project's own build options (no test probes, no warnings as
   errors), in build/user-wheel/ so that a later run recompiles only what
   changed;
2. each wheel holds its own modules and none of the other's, nor the
   test-only files;
3. pip installs both into a scratch virtual environment that sees this
   environment's packages after its own (the pinned dependencies, nothing
   fetched); there, with the host stand-ins on the path, a hidden X display
   and a sample page for the installer's import-time edit, `Quorvex`,
   `Add_strategy_Quorvex` and `quorvex_odds._odds` load from that install,
   and a native estimate gives the figure the test build gives;
4. the odds tool alone, with its extras at the pinned versions, in a new
   virtual environment that sees nothing else: its command `quorvex-odds`
   runs from a folder without a checkout, with no display, gives the host
   estimate the test build gives and draws its chart, and a map draws its
   own; the plug-in's modules and its GUI-automation packages are not there.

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
EXT = sysconfig.get_config_var("EXT_SUFFIX")
# What each wheel must hold, and what it must not.
PLUGIN = {"modules": ("Quorvex", "Add_strategy_Quorvex"), "packages": ("_quorvex_pyinstaller",),
          "not": ("quorvex_odds",)}
ODDS = {"modules": ("quorvex_odds._odds",), "packages": ("quorvex_odds",),
        "not": ("Quorvex", "Add_strategy_Quorvex", "_quorvex_pyinstaller", "quorvex_odds/display.py")}
TEST_ONLY = ("_quorvex_probe", "round_probe")
MODULES = PLUGIN["modules"] + ODDS["modules"]
ESTIMATE = (1, 100, 20, 50, True)   # the prompt's example: base unit 1, balance 100, goal 20, loss 50
# The odds tool's test settings: one table and its chart, then a map and its chart.
TABLE = ["--balance", "200", "--goal", "50", "--max-loss", "100", "--base-units", "0.1", "0.2", "0.5", "1", "2", "5",
         "--searches", "0"]
MAP = ["--balance", "100", "--goal", "10:30:10", "--max-loss", "20", "50", "--searches", "0"]
# Packages of the plug-in's stack that the odds tool must not bring.
NOT_BROUGHT = ("Quorvex", "Add_strategy_Quorvex", "pyautogui", "pynput", "imageio")


def step(text):
    print(f"==> {text}", flush=True)


def plain_environment():
    """This environment without anything that would pass build options on."""
    return {k: v for k, v in os.environ.items() if k != "CMAKE_ARGS" and not k.startswith("SKBUILD")}


def build_wheel(source, name):
    dist = OUT / "dist"
    dist.mkdir(parents=True, exist_ok=True)
    for old in dist.glob(f"{name}-*.whl"):
        old.unlink()
    # The build folder is the only setting: it keeps this build apart from
    # the test build's (build/<wheel tag>), which has the probes in its cache.
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "-C", f"build-dir={OUT}/{name}-{{wheel_tag}}", "-w", str(dist), str(source)],
                   cwd=ROOT, env=plain_environment(), check=True)
    [wheel] = dist.glob(f"{name}-*.whl")
    return wheel


def check_contents(wheel, wanted=PLUGIN):
    """What is wrong with the wheel's contents: a module or package it lacks,
    one of the other distribution's or a test-only file it carries."""
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    tops = {name.split("/")[0].split(".")[0] for name in names}
    problems = [f"carries the test-only {name}" for name in TEST_ONLY if name in tops]
    for module in wanted["modules"]:
        *package, stem = module.split(".")
        prefix = "/".join([*package, stem + "."])
        if not any(n.startswith(prefix) and n.endswith(EXT) for n in names):
            problems.append(f"lacks the module {module}")
    problems += [f"lacks the package {p}" for p in wanted["packages"] if not any(
        n.startswith(p + "/") for n in names)]
    for other in wanted["not"]:
        if "/" in other and other in names or "/" not in other and other in tops:
            problems.append(f"carries {other}")
    return problems


def scratch_environment(*wheels):
    venv = OUT / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--clear", str(venv)], check=True)
    python = venv / "bin" / "python"
    site = Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                               check=True, capture_output=True, text=True).stdout.strip())
    (site / "zz_environment.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q", "--no-deps",
                    "--no-index", "--ignore-installed", *map(str, wheels)], check=True)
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


def odds_alone(wheel):
    """A new environment with only the odds tool and its extras (installed
    by pip at the pinned versions); its interpreter and its command."""
    venv = OUT / "odds-alone"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--clear", str(venv)], check=True)
    python = venv / "bin" / "python"
    subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                    "-c", str(ROOT / "constraints.txt"), f"{wheel}[all]"], check=True)
    return python, venv / "bin" / "quorvex-odds"


def run_alone(command, *args, where):
    env = {k: v for k, v in plain_environment().items() if k not in ("PYTHONPATH", "DISPLAY", "VIRTUAL_ENV")}
    done = subprocess.run([str(command), *args], cwd=where, env=env, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        sys.exit(f"{command} {' '.join(args)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done.stdout


def check_odds_alone(wheel, tested_estimate):
    python, command = odds_alone(wheel)
    absent = subprocess.run([str(python), "-c", "import importlib.util as u, sys; "
                             f"print(*[m for m in {NOT_BROUGHT!r} if u.find_spec(m)])"],
                            capture_output=True, text=True, check=True).stdout.split()
    if absent:
        sys.exit(f"the odds tool alone brought {absent}")
    where = OUT / "elsewhere"
    shutil.rmtree(where, ignore_errors=True)
    where.mkdir()
    table = run_alone(command, *TABLE, "--chart", str(where / "table.png"), where=where)
    # The host's estimate of base unit 0.1 with the command's seed, by the test build.
    [line] = [line for line in table.splitlines() if line.split() and line.split()[0].rstrip("<=") == "0.1"]
    if f"{tested_estimate:.2f} [" not in line:
        sys.exit(f"the odds tool alone shows {line!r}, where the test build's estimate is {tested_estimate:.2f}")
    run_alone(command, *MAP, "--chart", str(where / "map.png"), where=where)
    for chart in ("table.png", "map.png"):
        if not (where / chart).read_bytes().startswith(b"\x89PNG"):
            sys.exit(f"the odds tool alone drew no {chart}")
    print(f"    {command.relative_to(ROOT)}: a table with the host's estimate {tested_estimate:.2f} for 0.1, "
          f"its chart and a map's, with none of {', '.join(NOT_BROUGHT)}")


def tested_table_estimate():
    """The host's estimate of base unit 0.1 in TABLE's settings, as the
    command draws it (seed 2024), by the test build."""
    code = ("import random, Quorvex; random.seed(2024); "
            "print(Quorvex.Quorvex_Percentage(0.1, 200, 50, 100, True))")
    env = plain_environment() | {"PYTHONPATH": str(ROOT / "host")}
    done = subprocess.run([sys.executable, "-c", code], cwd=OUT, env=env, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        sys.exit(f"the test build's estimate failed:\n{done.stderr}")
    return float(done.stdout)


def main():
    step("the wheels as users get them: pip wheel . and pip wheel ./odds without the project's build options")
    plugin, odds = build_wheel(ROOT, "quorvex"), build_wheel(ROOT / "odds", "quorvex_odds")
    for wheel, wanted in ((plugin, PLUGIN), (odds, ODDS)):
        problems = check_contents(wheel, wanted)
        if problems:
            sys.exit(f"{wheel.name}: " + "; ".join(problems))
    step(f"{plugin.relative_to(ROOT)} and {odds.name} installed by pip into a scratch environment, "
         f"their modules loaded")
    python, site = scratch_environment(plugin, odds)
    sys.path.insert(0, str(ROOT / "tools"))
    from display import virtual_display
    with virtual_display():
        user, tested = loads(python), loads(sys.executable)
        table_estimate = tested_table_estimate()
    for name in MODULES:
        if not Path(user[name]).is_relative_to(site):
            sys.exit(f"{name} loaded from {user[name]}, not from the scratch install in {site}")
        print(f"    {name}: {Path(user[name]).relative_to(ROOT)}")
    if user["estimate"] != tested["estimate"]:
        sys.exit(f"Quorvex_Percentage{ESTIMATE} gives {user['estimate']} from the user's wheel, "
                 f"{tested['estimate']} from the test build")
    print(f"    Quorvex_Percentage{ESTIMATE} after random.seed(1): {user['estimate']}, as the test build")
    step(f"{odds.name} alone with its extras in a new environment, its command run")
    check_odds_alone(odds, table_estimate)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inside"]:
        inside(sys.argv[2])
    else:
        main()
