"""A full disk, with another process writing all the while as a log does,
or one that writes every change to new blocks (copy-on-write): the page
keeps its old bytes, with the installer's error line saying why, or gets the
new ones; it is never left cut short, empty or padded."""

import errno
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import INSTALLER, built_installer_file
from installer_pages import ENCODING, OsStandIn, as_written

# A small file system of its own for each test, so that filling it up
# touches nothing else.
DISK_SIZE = 256 * 1024
BLOCK = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096

# The other writer, in a process of its own: at each word on its input it
# appends to its log until the disk is full, then says so.
LOG_WRITER = textwrap.dedent("""
    import errno, os, sys
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    for word in sys.stdin:
        while True:
            try:
                os.write(fd, b"log line " * 57 + b"\\n")
            except OSError as exc:
                if exc.errno != errno.ENOSPC:
                    raise
                break
        print("full", flush=True)
""")

CODE = "\n" + "NEW " * 20 + "\n"


def page_text(size):
    """A page of exactly `size` bytes with the anchor on its second line."""
    head = "<html>\nANCHOR\n"
    line = "." * 63 + "\n"
    rest = size - len(head)
    return head + line * (rest // len(line) - 1) + "." * (rest % len(line) + 63) + "\n"


def edited(text):
    return text.replace("ANCHOR\n", "ANCHOR" + CODE, 1)


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a tmpfs of DISK_SIZE bytes, unmounted afterwards."""
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root on Linux")
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}", "tmpfs",
                              str(disk)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=True)


class OtherWriter:
    """The log writer, asked to fill the disk up again after every os call
    of the edit: whatever space the edit frees is gone before its next step."""

    def __init__(self, log):
        self.process = subprocess.Popen([sys.executable, "-c", LOG_WRITER, str(log)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def fill(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline() == "full\n"

    def os_of_the_edit(self):
        writer = self

        class Filled(OsStandIn):
            def __getattr__(self, name):
                real = getattr(os, name)
                if not callable(real):
                    return real

                def called(*args, **kwargs):
                    try:
                        return real(*args, **kwargs)
                    finally:
                        writer.fill()

                return called

        return Filled()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


NO_SPACE = "An error occurred: [Errno 28] No space left on device\n"

# The page's size decides whether the new text fits into the blocks the page
# already holds: it grows by a little, so a page that ends just short of a
# block's end could take it without any new space, and one that fills its
# last block to the end cannot. Neither is written: that the page's own
# blocks take the new text cannot be told from a file system that writes
# every change to new blocks, so the whole new text must find room beside
# the page first.
FULL_DISK_CASES = [
    # id, page size, other name, page after, printed
    ("new text needs a new block", 12 * BLOCK, False, "old", NO_SPACE),
    ("new text needs a new block, page with another name", 12 * BLOCK, True, "old", NO_SPACE),
    ("new text fits the page's last block", 12 * BLOCK - 200, False, "old", NO_SPACE),
    ("new text fits the page's last block, page with another name", 12 * BLOCK - 200, True,
     "old", NO_SPACE),
]


@pytest.mark.parametrize("size, other_name, after, printed", [c[1:] for c in FULL_DISK_CASES],
                         ids=[c[0] for c in FULL_DISK_CASES])
def test_a_full_disk_with_another_writer_never_cuts_the_page(small_disk, edit, installer,
                                                              monkeypatch, size, other_name,
                                                              after, printed):
    page = small_disk / "page.html"
    old = page_text(size)
    assert len(old.encode(ENCODING)) == size
    page.write_bytes(old.encode(ENCODING))
    if other_name:
        os.link(page, small_disk / "other name.html")
    writer = OtherWriter(small_disk / "log")
    try:
        writer.fill()
        monkeypatch.setattr(installer, "os", writer.os_of_the_edit())
        assert edit(str(page), CODE, "ANCHOR") == printed
    finally:
        writer.stop()
    expected = old.encode(ENCODING) if after == "old" else as_written(edited(old))
    assert page.read_bytes() == expected
    if other_name:
        assert (small_disk / "other name.html").read_bytes() == expected
    assert sorted(os.listdir(small_disk)) == sorted(
        ["page.html", "log"] + (["other name.html"] if other_name else []))


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="file size limit")
@pytest.mark.parametrize("other_name", [False, True], ids=["one name", "another name"])
def test_a_file_size_limit_below_the_page_size_never_cuts_the_page(py, tmp_path, other_name):
    # Without root: a limit on the size of any file this process writes, below
    # the page's own size, stops every write past it as a full disk would.
    page = tmp_path / "page.html"
    old = page_text(3 * BLOCK + 100).encode(ENCODING)
    page.write_bytes(old)
    if other_name:
        os.link(page, tmp_path / "other name.html")
    out = py(textwrap.dedent(f"""
        import importlib.util, resource, signal
        where = importlib.util.spec_from_file_location("{INSTALLER}", {built_installer_file()!r})
        m = importlib.util.module_from_spec(where)
        where.loader.exec_module(m)
        print("imported")
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({2 * BLOCK}, resource.RLIM_INFINITY))
        m.add_code_after_line({str(page)!r}, {CODE!r}, "ANCHOR")
    """))
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("imported\n")[1] == "An error occurred: [Errno 27] File too large\n"
    assert page.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["page.html"] + (["other name.html"] if other_name else []))


# --- A copy-on-write file system --------------------------------------------
#
# btrfs writes an overwritten block to a new place: overwriting the page's
# own bytes needs free space as writing a new file does. A full one must
# never leave the page part new, part old, or padded with zeros.

BTRFS_IMAGE_SIZE = 120 * 1024 * 1024


def btrfs_tools():
    """mkfs.btrfs, installed from Debian's packages when missing."""
    if shutil.which("mkfs.btrfs") is None:
        root = Path(__file__).resolve().parent.parent
        installed = subprocess.run(["bash", str(root / "tools" / "apt_install.sh"),
                                    "--no-install-recommends", "btrfs-progs"],
                                   capture_output=True, text=True)
        if installed.returncode != 0 or shutil.which("mkfs.btrfs") is None:
            pytest.skip(f"no btrfs-progs: {installed.stderr.strip()[-300:]}")
    return shutil.which("mkfs.btrfs")


@pytest.fixture(scope="module")
def btrfs_disk(tmp_path_factory):
    """A folder on a small btrfs in a file, through a loop device."""
    if not sys.platform.startswith("linux") or os.geteuid() != 0:
        pytest.skip("mounting a btrfs image needs root on Linux")
    mkfs = btrfs_tools()
    where = tmp_path_factory.mktemp("btrfs")
    image, disk = where / "image", where / "disk"
    with open(image, "wb") as f:
        f.truncate(BTRFS_IMAGE_SIZE)
    disk.mkdir()
    made = subprocess.run([mkfs, "-q", "-f", str(image)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip(f"mkfs.btrfs failed: {made.stderr.strip()}")
    mounted = subprocess.run(["mount", "-o", "loop", str(image), str(disk)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no loop device or no btrfs here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=True)


def fill_leaving(disk, free):
    """Fills the disk up, then frees about `free` bytes of it again."""
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT | os.O_APPEND)
    try:
        for size in (1 << 20, 1 << 16, 4096):
            chunk = b"x" * size
            while True:
                try:
                    os.write(fd, chunk)
                except OSError as exc:
                    if exc.errno != errno.ENOSPC:
                        raise
                    break
            os.fsync(fd)
        os.ftruncate(fd, max(0, os.fstat(fd).st_size - free))
        os.fsync(fd)
    finally:
        os.close(fd)
    os.sync()


@pytest.mark.parametrize("other_name", [False, True], ids=["one name", "another name"])
def test_a_full_copy_on_write_disk_never_tears_the_page(btrfs_disk, edit, other_name):
    # From no room at all to room for the whole text: the page is old (with
    # the error line) or new, never anything between; and with room for
    # the whole text twice over, it is new.
    old = page_text(16 * BLOCK)
    outcomes = {}
    for free in [0, 8192, 32768, 65536, 98304, 131072, 196608, 1 << 20]:
        for name in os.listdir(btrfs_disk):
            os.remove(btrfs_disk / name)
        os.sync()
        page = btrfs_disk / "page.html"
        page.write_bytes(old.encode(ENCODING))
        if other_name:
            os.link(page, btrfs_disk / "other name.html")
        fill_leaving(btrfs_disk, free)
        printed = edit(str(page), CODE, "ANCHOR")
        data = page.read_bytes()
        after = ("old" if data == old.encode(ENCODING) else
                 "new" if data == as_written(edited(old)) else
                 f"{len(data)} bytes, {data.count(0)} of them zeros")
        outcomes[free] = (after, printed)
        if other_name:
            assert (btrfs_disk / "other name.html").read_bytes() == data
        assert sorted(os.listdir(btrfs_disk)) == sorted(
            ["page.html", "filler"] + (["other name.html"] if other_name else []))
    assert {free: o for free, o in outcomes.items()
            if o not in (("old", NO_SPACE), ("new", ""))} == {}
    assert outcomes[0] == ("old", NO_SPACE)
    assert outcomes[1 << 20] == ("new", "")
