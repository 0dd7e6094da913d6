"""Loaded at start-up by the Windows interpreter, in the Windows leg only.
Wine 8 has no CopyFile2, which shutil.copy2 of CPython 3.12 calls first when
the interpreter offers it; without it shutil copies the bytes itself."""

import _winapi

if hasattr(_winapi, "CopyFile2"):
    del _winapi.CopyFile2
