"""PyInstaller hooks for the Quorvex plug-in.

The wheel names this folder under the `pyinstaller40` entry point
(`hook-dirs`), so a host application frozen with PyInstaller picks the hooks
up on its own.
"""

import os


def get_hook_dirs():
    return [os.path.dirname(os.path.abspath(__file__))]
