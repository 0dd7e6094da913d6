"""Files written whole or not at all: under a new, unpredictable name in the
target's own folder (made with O_EXCL, so a name planted beside it is never
followed), then put in place with os.replace; on any failure, Ctrl-C
included, the scratch file is removed and the target left as it was."""

import os
import sys
import tempfile


def write_atomically(path, write):
    """Calls `write(binary_file)` on a scratch file beside `path`, then puts
    it in place."""
    handle, scratch = tempfile.mkstemp(prefix=f".{path.name}.", suffix=".part", dir=path.parent)
    try:
        if sys.platform != "win32":
            # The permissions a new file gets from the user's umask, not
            # the scratch file's private ones.
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(handle, 0o666 & ~mask)
        with os.fdopen(handle, "wb") as out:
            handle = None
            write(out)
        os.replace(scratch, path)
    except BaseException:
        if handle is not None:
            os.close(handle)
        try:
            os.remove(scratch)
        except OSError:
            pass
        raise


def write_text(path, text):
    """`text` as UTF-8, written whole."""
    data = text.encode("utf-8")
    write_atomically(path, lambda out: out.write(data))
