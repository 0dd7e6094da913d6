"""The README's commands set up what they use and leave nothing behind: the
system tools are installed only when missing and wait for the package lock,
and the demo, the prompt and the test run stop their X display on Ctrl-C and
on a termination request."""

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
