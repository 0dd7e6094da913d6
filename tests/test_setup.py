"""The README's commands set up what they use and leave nothing behind: the
system tools are installed only when missing and wait for the package lock,
and the demo, the prompt and the test run stop their X display on Ctrl-C and
on a termination request."""

import ast
import importlib.metadata as metadata
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

if sys.platform == "win32":
    pytest.skip("the README's set-up commands (make, apt-get, Xvfb) run on the Linux machine "
                "that builds, not where the plug-in runs", allow_module_level=True)

ROOT = Path(__file__).resolve().parent.parent
MAKE = shutil.which("make")


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # pid (comm) state ppid ...: comm may hold spaces, so split after it
            if int(stat.rpartition(")")[2].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def command_name(pid):
    try:
        return (Path("/proc") / str(pid) / "comm").read_text().strip()
    except OSError:
        return None


def gone(pid, within=10.0):
    """Whether `pid` ends (or is only a zombie) within `within` seconds."""
    deadline = time.monotonic() + within
    while True:
        try:
            state = (Path("/proc") / str(pid) / "stat").read_text().rpartition(")")[2].split()[0]
        except OSError:
            return True
        if state in ("Z", "X"):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def wait_for_xvfb(parent, within=60.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if parent.poll() is not None:
            break
        for pid in children(parent.pid):
            if command_name(pid) == "Xvfb":
                return pid
        time.sleep(0.02)
    out, err = parent.communicate(timeout=30) if parent.poll() is not None else ("", "")
    raise AssertionError(f"no Xvfb was started\n{out}\n{err}")


def without_display():
    """This environment without its display, and without the host stand-ins
    on PYTHONPATH: the commands must find both on their own."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("PYTHONPATH", None)
    return env


needs_linux = pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="reads /proc")


@needs_linux
@pytest.mark.parametrize("stop_with", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP],
                         ids=["SIGTERM", "Ctrl-C", "SIGHUP"])
def test_demo_stops_its_display_when_stopped(tmp_path, stop_with):
    demo = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "demo.py"), "--real-time", "--out", str(tmp_path)],
        env=without_display() | {"PYTHONUNBUFFERED": "1"}, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True)
    xvfb = None
    try:
        xvfb = wait_for_xvfb(demo)
        # Stopped in the middle of the live run, at the table's real pace.
        for line in demo.stdout:
            if line.startswith("Loading"):
                break
        time.sleep(0.5)
        demo.send_signal(stop_with)
        demo.communicate(timeout=60)
        assert gone(xvfb), "the demo left its Xvfb running"
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.communicate()
        if xvfb is not None and not gone(xvfb, within=0):
            os.kill(xvfb, signal.SIGKILL)   # tidy up after a failure


@needs_linux
def test_shell_gives_a_prompt_where_the_plugin_imports_and_stops_its_display():
    session = textwrap.dedent("""\
        import Quorvex, Velmora, random, os
        random.seed(1)
        print("estimate", Quorvex.Quorvex_Percentage(1, 100, 20, 50, True))
        print("host", Velmora.__file__)
        me = os.getpid()
        print("children", open(f"/proc/{me}/task/{me}/children").read())
        """)
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "shell.py")], input=session,
                          env=without_display(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    import random

    import Quorvex
    random.seed(1)
    expected = Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
    assert f"estimate {expected}" in done.stdout
    assert f"host {ROOT / 'host' / 'Velmora.py'}" in done.stdout
    # The Xvfb processes the prompt had started (the session read its own
    # children from /proc) have ended with it.
    started = [int(pid) for pid in re.search(r"children ([\d ]*)", done.stdout).group(1).split()]
    assert started, done.stdout
    assert all(gone(pid) for pid in started), "the prompt left its display behind"


@needs_linux
def test_test_run_stops_its_display_on_a_termination_request(tmp_path):
    shutil.copy(ROOT / "tests" / "conftest.py", tmp_path / "conftest.py")
    (tmp_path / "test_waits.py").write_text("import time\n\ndef test_waits():\n"
                                            "    time.sleep(120)\n")
    run = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                            str(tmp_path)], cwd=tmp_path, env=without_display(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    xvfb = None
    try:
        xvfb = wait_for_xvfb(run)
        time.sleep(1.0)   # into the test itself
        run.send_signal(signal.SIGTERM)
        out, _ = run.communicate(timeout=60)
        assert gone(xvfb), "the test run left its Xvfb running"
        assert run.returncode != 0 and "KeyboardInterrupt" in out
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
        if xvfb is not None and not gone(xvfb, within=0):
            os.kill(xvfb, signal.SIGKILL)


@pytest.fixture
def fake_apt(tmp_path):
    """A PATH holding only `env` and an apt-get that records its calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(shutil.which("env"), bin_dir / "env")
    log = tmp_path / "apt.log"
    apt = bin_dir / "apt-get"
    apt.write_text(f"#!/bin/bash\necho \"$*\" >> {log}\n")
    apt.chmod(0o755)
    return bin_dir, log


@pytest.mark.skipif(MAKE is None, reason="needs make")
@pytest.mark.parametrize("tools_there, installed", [
    (False, "g++ binutils xvfb qemu-user"),
    (True, None),
])
def test_missing_system_tools_are_installed_waiting_for_the_package_lock(fake_apt, tools_there,
                                                                         installed):
    bin_dir, log = fake_apt
    path = f"{bin_dir}:{os.environ['PATH']}" if tools_there else str(bin_dir)
    done = subprocess.run([MAKE, "-s", "-C", str(ROOT), "system-tools", "SUDO="],
                          env={"PATH": path, "HOME": os.environ.get("HOME", "/")},
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    if installed is None:
        assert not log.exists() and done.stdout == ""
        return
    calls = log.read_text().splitlines()
    assert calls == ["-o DPkg::Lock::Timeout=600 update -qq",
                     f"-o DPkg::Lock::Timeout=600 install -y -qq {installed}"]
    assert f"installing {installed}" in done.stdout


@pytest.mark.parametrize("args, calls", [
    # the Windows scripts' way: install options go to the install only
    (["--no-install-recommends", "wine", "wine64"],
     ["-o DPkg::Lock::Timeout=600 update -qq",
      "-o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends wine wine64"]),
    # nothing to install is a caller's mistake, not an empty install
    (["--no-install-recommends"], None),
], ids=["with-an-option", "no-package"])
def test_the_apt_helper_passes_install_options_on_and_refuses_an_empty_list(fake_apt, args,
                                                                            calls):
    bin_dir, log = fake_apt
    done = subprocess.run(["/bin/bash", str(ROOT / "tools" / "apt_install.sh"), *args],
                          env={"PATH": str(bin_dir), "SUDO": ""}, capture_output=True, text=True,
                          timeout=60)
    if calls is None:
        assert done.returncode == 2 and "usage" in done.stderr and not log.exists()
    else:
        assert done.returncode == 0, done.stderr
        assert log.read_text().splitlines() == calls


# The Python packages: listed in pyproject.toml only, each pinned in
# constraints.txt, and every package the project's code imports is listed.

from packaging.requirements import Requirement  # noqa: E402

sys.path.insert(0, str(ROOT / "tools"))
import requirements  # noqa: E402  (tools/requirements.py)

SOURCE_FOLDERS = ["host", "tools", "tests", "odds", "python", "bench"]
# Modules the interpreter builds for its own tests, not in its list of the
# standard library's.
INTERPRETER_TEST_MODULES = {"_testcapi", "_testinternalcapi"}
STAND_INS = Path("tools") / "windows" / "standins"


def imported_names(source):
    """The top-level names a Python source imports absolutely."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return names


def own_modules(root):
    """The modules the project itself provides: its files and folders of
    Python, and the extension modules of its installed distribution."""
    own = set()
    for folder in SOURCE_FOLDERS:
        for path in (root / folder).rglob("*"):
            # The Windows leg's stand-ins take the place of packages (numpy,
            # imageio) the code still needs from the lists.
            if root / STAND_INS in path.parents:
                continue
            if path.suffix == ".py":
                own.add(path.stem)
            elif path.is_dir():
                own.add(path.name)
    own |= {name for name, dists in metadata.packages_distributions().items()
            if "quorvex" in (d.lower() for d in dists)}
    return own


def unlisted_imports(root, listed_names):
    """name -> the files importing it, for each package the code imports that
    no list of pyproject.toml names (a module without a package counts too)."""
    providers = metadata.packages_distributions()
    own = own_modules(root)
    found = {}
    for folder in SOURCE_FOLDERS:
        for path in (root / folder).rglob("*.py"):
            for name in imported_names(path.read_text(encoding="utf-8")):
                if name in sys.stdlib_module_names | INTERPRETER_TEST_MODULES or name in own:
                    continue
                dists = {requirements.canonical(d) for d in providers.get(name, [name])}
                if not dists & listed_names:
                    found.setdefault(name, []).append(str(path.relative_to(root)))
    return found


def unpinned(listed_names, pinned):
    """The listed packages, and the packages they bring in here, without a
    pin; and those installed at another version than their pin."""
    missing, other_version, seen, todo = set(), {}, set(), list(listed_names)
    while todo:
        name = requirements.canonical(todo.pop())
        if name in seen:
            continue
        seen.add(name)
        if name not in pinned:
            missing.add(name)
        try:
            dist = metadata.distribution(name)
        except metadata.PackageNotFoundError:
            continue
        if name in pinned and dist.version != pinned[name]:
            other_version[name] = dist.version
        for line in dist.requires or []:
            req = Requirement(line)
            if req.marker is None or req.marker.evaluate({"extra": ""}):
                todo.append(req.name)
    return missing, other_version


def listed_names(pyproject):
    return {requirements.requirement_name(r) for r in requirements.all_requirements(pyproject)}


def test_every_package_the_code_imports_is_listed_and_every_listed_one_is_pinned():
    names = listed_names(requirements.PYPROJECT)
    assert unlisted_imports(ROOT, names) == {}
    pinned = requirements.pins()
    assert "pip" in pinned
    missing, other_version = unpinned(names | {"pip"}, pinned)
    assert missing == set(), "listed or brought in, but not pinned in constraints.txt"
    assert other_version == {}, "installed at another version than constraints.txt pins"


@pytest.mark.parametrize("drop_from_pyproject, drop_pin, source, finding", [
    # pillow left out of the dependencies: the code's `from PIL import` finds it
    ('"pillow", ', None, None, ("unlisted", "PIL")),
    # numpy left out: the Windows leg's stand-in of it is not the project's own
    ('"numpy", ', None, None, ("unlisted", "numpy")),
    # a module no package of the lists provides
    (None, None, "import surely_not_a_listed_package\n",
     ("unlisted", "surely_not_a_listed_package")),
    # a listed package without its pin
    (None, "pytest-timeout", None, ("unpinned", "pytest-timeout")),
    # a package a listed one brings in, without its pin
    (None, "pluggy", None, ("unpinned", "pluggy")),
], ids=["dependency-unlisted", "stood-in-unlisted", "import-unlisted", "listed-unpinned",
        "brought-in-unpinned"])
def test_the_package_checks_find_what_is_missing(tmp_path, drop_from_pyproject, drop_pin, source,
                                                 finding):
    pyproject = tmp_path / "pyproject.toml"
    text = requirements.PYPROJECT.read_text(encoding="utf-8")
    if drop_from_pyproject:
        assert drop_from_pyproject in text
        text = text.replace(drop_from_pyproject, "", 1)
    pyproject.write_text(text, encoding="utf-8")
    constraints = tmp_path / "constraints.txt"
    constraints.write_text("".join(
        line + "\n" for line in requirements.CONSTRAINTS.read_text(encoding="utf-8").splitlines()
        if drop_pin is None or not requirements.canonical(line).startswith(drop_pin + "==")))
    root = ROOT
    if source is not None:
        root = tmp_path / "project"
        (root / "tools").mkdir(parents=True)
        (root / "tools" / "uses.py").write_text(source)
    kind, name = finding
    names = listed_names(pyproject)
    if kind == "unlisted":
        assert name in unlisted_imports(root, names)
    else:
        missing, _ = unpinned(names | {"pip"}, requirements.pins(constraints))
        assert missing == {name}


@pytest.mark.parametrize("line", ["numpy>=2", "numpy", "numpy==2.5.5; sys_platform == 'linux'"])
def test_a_constraint_that_is_not_a_pin_is_refused(tmp_path, line):
    constraints = tmp_path / "constraints.txt"
    constraints.write_text(f"# versions\npip==26.3\n{line}\n")
    with pytest.raises(ValueError, match="constraints.txt:3: not a pin"):
        requirements.pins(constraints)


def test_a_listed_package_without_a_pin_stops_the_install_before_it_starts(tmp_path):
    (tmp_path / "tools").mkdir()
    shutil.copy(ROOT / "tools" / "requirements.py", tmp_path / "tools")
    shutil.copy(requirements.PYPROJECT, tmp_path / "pyproject.toml")
    (tmp_path / "odds").mkdir()
    shutil.copy(ROOT / "odds" / "pyproject.toml", tmp_path / "odds")
    (tmp_path / "constraints.txt").write_text("".join(
        line + "\n" for line in requirements.CONSTRAINTS.read_text(encoding="utf-8").splitlines()
        if not line.startswith("hypothesis==")))
    done = subprocess.run([sys.executable, str(tmp_path / "tools" / "requirements.py")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and done.stdout == ""
    assert "not pinned in constraints.txt: hypothesis" in done.stderr


def test_make_installs_the_listed_packages_from_the_constraints_file():
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "requirements.py")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == requirements.all_requirements()
    makefile = (ROOT / "Makefile").read_text()
    assert "pip install -q -c $(CONSTRAINTS) pip" in makefile
    assert "-c $(CONSTRAINTS) -r $(VENV)/requirements.txt" in makefile
    # No second list of packages beside pyproject.toml's.
    assert not re.search(r"\bpytest-timeout\b|\bpyinstaller\b", makefile)


# The wheels users get, as `make test` checks them (tools/user_wheel.py): their
# contents are read from the wheels themselves.

import sysconfig  # noqa: E402
import zipfile  # noqa: E402

import user_wheel  # noqa: E402  (tools/user_wheel.py)

EXT = sysconfig.get_config_var("EXT_SUFFIX")
PLUGIN_WHEEL = [f"Quorvex{EXT}", f"Add_strategy_Quorvex{EXT}", "_quorvex_pyinstaller/__init__.py",
                "quorvex-0.1.0.dist-info/RECORD"]
ODDS_WHEEL = [f"quorvex_odds/_odds{EXT}", "quorvex_odds/__init__.py", "quorvex_odds/command.py",
              "quorvex_odds-0.1.0.dist-info/RECORD"]


@pytest.mark.parametrize("wanted, files, add, drop, problems", [
    ("PLUGIN", PLUGIN_WHEEL, [], None, []),
    ("PLUGIN", PLUGIN_WHEEL, [f"_quorvex_probe{EXT}", "round_probe"], None,
     ["carries the test-only _quorvex_probe", "carries the test-only round_probe"]),
    # the strategy module's name inside another folder is not the module
    ("PLUGIN", PLUGIN_WHEEL, [f"other/Quorvex{EXT}"], f"Quorvex{EXT}", ["lacks the module Quorvex"]),
    ("PLUGIN", PLUGIN_WHEEL, [], "_quorvex_pyinstaller/__init__.py", ["lacks the package _quorvex_pyinstaller"]),
    # the odds tool is a distribution of its own
    ("PLUGIN", PLUGIN_WHEEL, ODDS_WHEEL[:2], None, ["carries quorvex_odds"]),
    ("ODDS", ODDS_WHEEL, [], None, []),
    ("ODDS", ODDS_WHEEL, [], f"quorvex_odds/_odds{EXT}", ["lacks the module quorvex_odds._odds"]),
    ("ODDS", ODDS_WHEEL, PLUGIN_WHEEL[:3], None,
     ["carries Quorvex", "carries Add_strategy_Quorvex", "carries _quorvex_pyinstaller"]),
    # the tools' display helper stays with the tools
    ("ODDS", ODDS_WHEEL, ["quorvex_odds/display.py"], None, ["carries quorvex_odds/display.py"]),
], ids=["plugin-as-users-get-it", "plugin-with-the-probes", "plugin-misplaced-module", "plugin-without-hook",
        "plugin-with-odds", "odds-as-users-get-it", "odds-without-module", "odds-with-plugin",
        "odds-with-display"])
def test_the_user_wheel_check_reads_what_the_wheel_holds(tmp_path, wanted, files, add, drop, problems):
    wheel = tmp_path / "some-0.1.0-cp312-cp312-linux_x86_64.whl"
    with zipfile.ZipFile(wheel, "w") as z:
        for name in files + add:
            if name != drop:
                z.writestr(name, b"")
    assert user_wheel.check_contents(wheel, getattr(user_wheel, wanted)) == problems


def test_the_odds_tool_carries_the_projects_licence():
    assert (ROOT / "odds" / "LICENSE").read_bytes() == (ROOT / "LICENSE").read_bytes()
