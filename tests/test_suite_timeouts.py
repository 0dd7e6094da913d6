"""The suite's time limit per test: a test that hangs fails by its name
instead of stalling the whole run until CI's own limit. Each case runs a
small suite of its own, with this suite's conftest, in a child pytest."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

CONFTEST = Path(__file__).with_name("conftest.py")

HANGING = textwrap.dedent("""
    import signal, time
    import pytest

    @pytest.mark.timeout(1)
    def test_hangs_in_the_interpreter():
        time.sleep(600)

    def test_runs_after_it():
        pass

    @pytest.mark.timeout(1)
    def test_hangs_where_no_signal_reaches():
        # The main thread waits where the time limit's signal cannot reach
        # it, as native code does that never comes back to the interpreter.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        time.sleep(600)
""")

# The suite's hooks, taken from its conftest.
CONFTEST_OF_THE_SUITE = textwrap.dedent(f"""
    import importlib.util
    _where = importlib.util.spec_from_file_location("suite_conftest", {str(CONFTEST)!r})
    _suite = importlib.util.module_from_spec(_where)
    _where.loader.exec_module(_suite)
    globals().update({{name: value for name, value in vars(_suite).items()
                      if name.startswith("pytest_")}})
""")


def run_suite(folder, which, **env):
    (folder / "conftest.py").write_text(CONFTEST_OF_THE_SUITE)
    (folder / "test_hanging.py").write_text(HANGING)
    began = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rf", "-p", "no:cacheprovider", "-p", "no:xvfb",
         "-k", which, str(folder / "test_hanging.py")],
        cwd=folder, capture_output=True, text=True, timeout=240, env={**os.environ, **env})
    return done, time.monotonic() - began


def test_a_test_hanging_in_the_interpreter_fails_by_its_name(tmp_path):
    done, took = run_suite(tmp_path, "not no_signal")
    assert done.returncode == 1, done.stdout + done.stderr
    assert took < 120
    if hasattr(signal, "SIGALRM"):
        # The test fails and the run goes on.
        assert "FAILED test_hanging.py::test_hangs_in_the_interpreter - Failed: Timeout" \
            in done.stdout, done.stdout + done.stderr
        assert "1 failed, 1 passed" in done.stdout
    else:
        # A timer thread reports the test's stacks and ends the run.
        assert "Timeout" in done.stdout and "test_hangs_in_the_interpreter" in done.stdout, \
            done.stdout + done.stderr


@pytest.mark.skipif(not hasattr(signal, "pthread_sigmask"),
                    reason="blocking a signal for one thread")
def test_a_test_hanging_out_of_the_interpreters_reach_ends_the_run_by_its_name(tmp_path):
    done, took = run_suite(tmp_path, "no_signal", QUORVEX_HANG_GRACE="2")
    assert done.returncode == 1, done.stdout + done.stderr
    assert took < 120
    assert "Timeout" in done.stderr
    assert "in test_hangs_where_no_signal_reaches" in done.stderr, done.stderr
