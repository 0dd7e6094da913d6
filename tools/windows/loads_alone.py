"""Run by the Windows interpreter with msvcp140, msvcp140_1 and msvcp140_2
left out (WINEDLLOVERRIDES): the wheel's modules must load without the C++
library DLL, which python.org's installer does not ship. The argument is a
folder holding a sample page for the installer's import-time edit."""

import ctypes
import sys

for name in ("msvcp140", "msvcp140_1", "msvcp140_2"):
    try:
        ctypes.WinDLL(name)
    except OSError:
        continue
    sys.exit(f"{name} still loads: the check would prove nothing")
sys._MEIPASS = sys.argv[1]  # the installer edits the page of a frozen host: a sample page here
import Quorvex, Add_strategy_Quorvex, quorvex_odds._odds  # noqa: E401,E402
for module in (Quorvex, Add_strategy_Quorvex, quorvex_odds._odds):
    print(f"    {module.__name__}: loaded from {module.__file__}")
