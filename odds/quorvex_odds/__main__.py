"""python -m quorvex_odds: the comparison command (see command.py)."""

import sys

from .command import run

if __name__ == "__main__":
    sys.exit(run())
