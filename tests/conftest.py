"""Shared test set-up: the host stand-ins in host/ are importable, here and in
every subprocess a test starts, the way the host application provides them."""

import os
import signal
import subprocess
import sys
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
