"""Refuses to import, in the Windows leg only: under Wine 8 the platform
module's WMI query crashes the interpreter, and without _wmi it falls back to
its other ways of asking for the Windows version."""

raise ImportError("no WMI under Wine")
