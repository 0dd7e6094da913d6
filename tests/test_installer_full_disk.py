"""A full disk, with another process writing all the while as a log does:
the page keeps its old bytes, with the installer's error line saying why,
or gets the new ones; it is never left cut short or empty."""

import os
import subprocess
import sys
import textwrap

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


# The page's size decides whether the new text fits into the blocks the page
# already holds: it grows by a little, so a page that ends just short of a
# block's end can take it without any new space, and one that fills its
# last block to the end cannot.
FULL_DISK_CASES = [
    # id, page size, other name, page after, printed
    ("new text needs a new block", 12 * BLOCK, False, "old",
     "An error occurred: [Errno 28] No space left on device\n"),
    ("new text needs a new block, page with another name", 12 * BLOCK, True, "old",
     "An error occurred: [Errno 28] No space left on device\n"),
    ("new text fits the page's last block", 12 * BLOCK - 200, False, "new", ""),
    ("new text fits the page's last block, page with another name", 12 * BLOCK - 200, True,
     "new", ""),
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
