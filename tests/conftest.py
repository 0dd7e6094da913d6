"""Shared test set-up: the host stand-ins in host/ are importable, here and in
every subprocess a test starts, the way the host application provides them."""

import faulthandler
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HOST_DIR = ROOT / "host"

if str(HOST_DIR) not in sys.path:
    sys.path.insert(0, str(HOST_DIR))
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in (str(HOST_DIR), os.environ.get("PYTHONPATH", "")) if p
)

# A termination request ends the run the way Ctrl-C does: the session winds
# down and the display it started for the tests is stopped, not left behind.
signal.signal(signal.SIGTERM, signal.default_int_handler)

# A shell that starts a job in the background hands it Ctrl-C ignored, and
# every process started from here would inherit that: the tests that stop a
# run with Ctrl-C need it to arrive as it does at a terminal.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def run_python(code, *, cwd=None, env=None, timeout=120):
    """Runs `code` in a fresh interpreter of this environment."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", code],
        cwd=cwd,
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def py():
    return run_python


INSTALLER = "Add_strategy_Quorvex"


def built_installer_file():
    """The built installer module's file."""
    found = importlib.util.find_spec(INSTALLER)
    assert found is not None and found.origin, f"{INSTALLER} is not built"
    return found.origin


@pytest.fixture(scope="session")
def installer(tmp_path_factory):
    """The installer module, loaded from a copy in a folder without a page,
    so that its own import-time run edits nothing."""
    folder = tmp_path_factory.mktemp("installer")
    copy = shutil.copy(built_installer_file(), folder)
    where = importlib.util.spec_from_file_location(INSTALLER, copy)
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


# --- The installer: an edit in this process, an import in a fresh one ---


@pytest.fixture
def edit(installer, capsys):
    """Calls add_code_after_line and returns what it printed; checks that it
    returned None and left no file open."""
    capsys.readouterr()

    def run(*args, **kwargs):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = installer.add_code_after_line(*args, **kwargs)
        assert result is None
        assert not [w for w in caught if issubclass(w.category, ResourceWarning)]
        return capsys.readouterr().out

    return run


@pytest.fixture
def app(tmp_path):
    """A folder holding a copy of the module, as the host ships it."""
    folder = tmp_path / "app"
    folder.mkdir()
    shutil.copy(built_installer_file(), folder)
    return folder


@pytest.fixture
def run_import(py, app):
    """Imports the module from `app` in a fresh interpreter, after `before`
    and followed by `after`; warnings of every kind are shown."""

    def run(before="", after=""):
        code = (f"import sys\nsys.path.insert(0, {str(app)!r})\n"
                + textwrap.dedent(before)
                + f"import {INSTALLER} as m\n"
                + textwrap.dedent(after))
        return py(code, env={"PYTHONDEVMODE": "1"})

    return run


# --- A test that hangs fails instead of stalling the run -------------------
#
# pytest-timeout gives every test its time limit (`timeout` in pyproject.toml,
# a test's own `timeout` mark, or PYTEST_TIMEOUT) and, when it runs out,
# fails that test by its name: on POSIX systems with SIGALRM, which the main
# thread sees when it next runs interpreter code; on Windows from a timer
# thread that reports the test's stacks and ends the run. A hang in native
# code that never comes back to the interpreter, with the interpreter lock
# released or held, is past the reach of both: a little later the
# interpreter's fault handler, a thread of its own that needs no lock, writes
# every thread's stack (the test's function among them) and ends the run.
HANG_GRACE = float(os.environ.get("QUORVEX_HANG_GRACE", "60"))

# The report goes to the terminal's own error stream, kept aside while
# nothing is captured yet: a test's captured output ends with the run.
hang_report = {}


def pytest_configure(config):
    hang_report["fd"] = os.dup(sys.__stderr__.fileno())


def pytest_unconfigure(config):
    faulthandler.cancel_dump_traceback_later()
    if "fd" in hang_report:
        os.close(hang_report.pop("fd"))


# pytest-timeout's hooks (optional: a run without the plugin has no limit).
@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    if "fd" in hang_report:
        faulthandler.dump_traceback_later(settings.timeout + HANG_GRACE, exit=True,
                                          file=hang_report["fd"])


@pytest.hookimpl(tryfirst=True, optionalhook=True)
def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()
