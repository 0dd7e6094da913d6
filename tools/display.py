"""The hidden X display for the tools: the one helper lives beside the odds
command, which ships in the wheel and needs it too (odds/quorvex_odds/display.py).
It is loaded by its file, not through the package, so that the tools work
before the project is installed and never load the package's native part (the
sanitizer leg starts its display from a plain interpreter)."""

import importlib.util
import sys
from pathlib import Path

_FILE = Path(__file__).resolve().parents[1] / "odds" / "quorvex_odds" / "display.py"


def _load():
    name = "_quorvex_display"
    if name not in sys.modules:   # one module, so one record of a pending termination
        spec = importlib.util.spec_from_file_location(name, _FILE)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        spec.loader.exec_module(module)
    return sys.modules[name]


stop_on_termination = _load().stop_on_termination
virtual_display = _load().virtual_display
