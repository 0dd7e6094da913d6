"""The versions of tools/windows/versions.toml, for the Windows scripts.

    python versions.py TABLE.KEY...
        Prints each value, one a line (the shell scripts read them so).

The Python scripts beside it import `versions()`.
"""

import sys
import tomllib
from pathlib import Path

FILE = Path(__file__).resolve().with_name("versions.toml")


def versions(path=FILE):
    with open(path, "rb") as f:
        return tomllib.load(f)


def lookup(table, dotted):
    value = table
    for key in dotted.split("."):
        if not isinstance(value, dict) or key not in value:
            raise KeyError(f"{FILE.name} has no {dotted}")
        value = value[key]
    if not isinstance(value, str):
        raise KeyError(f"{FILE.name}: {dotted} is not a version")
    return value


def main(args):
    if not args:
        sys.exit(__doc__)
    table = versions()
    try:
        print("\n".join(lookup(table, name) for name in args))
    except KeyError as error:
        sys.exit(error.args[0])


if __name__ == "__main__":
    main(sys.argv[1:])
