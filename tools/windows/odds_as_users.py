"""The odds tool as a Windows user runs it, after `python -m pip install
"quorvex_odds-...whl[all]"` in the official interpreter (tools/windows/leg.sh
installs it so into a fresh copy of it). Run by the Linux environment's
interpreter; every Windows program runs under Wine. Fails on the first
thing that does not work as the README says.

    python odds_as_users.py INTERPRETER_FOLDER SCRATCH

1. `python -m quorvex_odds` (what the README tells a Windows user to type,
   as `py -m quorvex_odds`): a table with its chart;
2. the console script `Scripts\\quorvex-odds.exe`: its launcher names the
   interpreter pip installed it with; where that pip wrote only
   "python.exe" (pip 24.3.1, which python.org's 3.12.9 brings), it runs
   with the interpreter's folder on PATH, as the installer's "Add python.exe
   to PATH" leaves it, and fails without; a map with its chart, the HTML
   report too where the command has one;
3. output redirected to a file by the Windows shell (`> file`), and through
   a pipe: the table is there whole, and the plus-minus sign goes out in
   letters every code page has.
"""

import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
WINE_RUN = HERE / "wine-run.sh"
WINE_HELPERS = HERE / "wine"
TABLE = ["--balance", "100", "--goal", "20", "--max-loss", "50", "--base-units", "0.1", "0.2", "0.5", "1", "2", "5",
         "--searches", "0"]
# Base unit 0.5 beyond a small limit of states: a row from one million runs, with its ± band.
MILLION = ["--balance", "100", "--goal", "20", "--max-loss", "50", "--base-units", "0.5", "1",
           "--max-states", "1000", "--searches", "0", "--no-chart"]
MAP = ["--balance", "1000", "--goal", "100:1000:100", "--max-loss", "100:1000:100", "--searches", "0"]


def win(path):
    return "Z:" + str(path).replace("/", "\\")


def wine(args, path_folders=(), **kw):
    """A Windows program under Wine (wine-run.sh: output through pipes)."""
    env = {"PYTHONPATH": win(WINE_HELPERS)}
    if path_folders:
        env["WINEPATH"] = ";".join(win(p) for p in path_folders)
    return subprocess.run([str(WINE_RUN), *args], capture_output=True, env=os.environ | env, timeout=600, **kw)


def must(done, what):
    if done.returncode != 0:
        sys.exit(f"{what}: exit {done.returncode}\n{done.stdout.decode(errors='replace')}"
                 f"{done.stderr.decode(errors='replace')}")
    return done.stdout.decode("cp1252")


def png(path, what):
    if not path.is_file() or not path.read_bytes().startswith(b"\x89PNG"):
        sys.exit(f"{what}: no chart at {path}")


def launcher_shebang(launcher):
    data = launcher.read_bytes()
    start = data.rfind(b"#!", 0, data.rfind(b"PK\x05\x06"))
    return data[start:data.index(b"\n", start)].decode().strip()


def main(folder, scratch):
    python, launcher = folder / "python.exe", folder / "Scripts" / "quorvex-odds.exe"
    scratch.mkdir(parents=True, exist_ok=True)
    has_html = "--html" in must(wine([str(python), "-m", "quorvex_odds", "--help"]), "--help")
    if "--no-chart" not in must(wine([str(python), "-m", "quorvex_odds", "--help"]), "--help"):
        MILLION.remove("--no-chart")
        MILLION.extend(["--chart", win(scratch / "million.png")])

    out = must(wine([str(python), "-m", "quorvex_odds", *TABLE, "--chart", win(scratch / "table.png")]),
               "python -m quorvex_odds")
    png(scratch / "table.png", "python -m quorvex_odds")
    assert "Truly best base unit: 0.2 EUR" in out, out
    print("    python -m quorvex_odds: the table and its chart")

    shebang = launcher_shebang(launcher)
    alone = wine([str(launcher), *TABLE, "--chart", win(scratch / "alone.png")])
    if shebang in ("#!python.exe", '#!"python.exe"'):
        # That pip's launcher looks for python.exe beside itself, then on PATH.
        if alone.returncode == 0:
            sys.exit(f"{launcher.name} ({shebang}) ran without the interpreter on PATH: the README is wrong")
        path = [folder, folder / "Scripts"]
        how = f"launcher {shebang}: runs with the interpreter's folder on PATH only"
    else:
        must(alone, f"{launcher.name} ({shebang})")
        path = []
        how = f"launcher {shebang}: runs as it is"
    extra = ["--html", win(scratch / "map.html")] if has_html else []
    out = must(wine([str(launcher), *MAP, "--chart", win(scratch / "map.png"), *extra], path_folders=path),
               f"{launcher.name} with a map")
    png(scratch / "map.png", f"{launcher.name} with a map")
    if has_html and b"<html" not in (scratch / "map.html").read_bytes()[:1000].lower():
        sys.exit("the map's HTML report was not written")
    print(f"    {launcher.name} ({how}): a 10 x 10 map with its chart{' and its report' if has_html else ''}")

    # Redirected by the Windows shell: Wine itself cannot hand a Linux file
    # to a Windows program as its output (Python stops at start with
    # "init_sys_streams: ... Invalid handle"), so the shell here is Wine's cmd.
    redirected = scratch / "out.txt"
    redirected.unlink(missing_ok=True)
    must(wine(["cmd", "/c", f"{win(python)} -m quorvex_odds {' '.join(MILLION)} > {win(redirected)}"]),
         "python -m quorvex_odds > file")
    for what, raw in (("> file", redirected.read_bytes()),
                      ("| pipe", wine([str(python), "-m", "quorvex_odds", *MILLION]).stdout)):
        text = raw.decode("ascii", errors="strict") if raw.isascii() else None
        if text is None:
            sys.exit(f"{what}: bytes beyond ASCII, which the console may show as other letters: {raw[:400]!r}")
        [row] = [line for line in text.splitlines() if line.split() and line.split()[0].rstrip("<=*") == "0.5"]
        if "+/-" not in row or "Truly best base unit" not in text:
            sys.exit(f"{what}: {text}")
        print(f"    {what}: the whole table, the million-run row as {row.split()[1]}")


if __name__ == "__main__":
    main(Path(sys.argv[1]), Path(sys.argv[2]))
