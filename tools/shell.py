"""A Python prompt for trying the plug-in by hand (`make shell`).

The host stand-ins in host/ are importable, as the host application provides
its own modules, and a hidden X display runs while the prompt is open, so
`import Quorvex` works as it does inside the host. Leave with Ctrl-D (or
exit()); the display stops with the prompt.
"""

import code
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "host"))

from display import stop_on_termination, virtual_display  # noqa: E402

BANNER = f"""\
Python {sys.version.split()[0]}: the Quorvex plug-in with the simulated host.
  import Quorvex, Velmora      # the strategy module and the simulated table
  import random; random.seed(1)
  Quorvex.Quorvex_Percentage(1, 100, 20, 50, True)
  help(Quorvex.Quorvex_Simulator)
Ctrl-D leaves."""


def main():
    stop_on_termination()
    try:
        import readline  # noqa: F401  (line editing at the prompt)
    except ImportError:
        pass
    with virtual_display():
        code.interact(banner=BANNER, local={"__name__": "__console__"}, exitmsg="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
