"""The odds command's report page (--html) in a real browser, headless
Chromium through its WebDriver, with the network off: it loads with no
console error and fetches nothing, every chart is drawn, and hovering a
map's cell shows the very figures the command wrote (its JSON file) and
printed (its text grid)."""

import json
import os
import shutil

import pytest
from odds_outputs import grid_cells, run_command

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
pytest.importorskip("plotly", reason="plotly is not installed")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")

pytestmark = pytest.mark.skipif(
    os.name == "nt" or not (CHROMIUM and CHROMEDRIVER),
    reason="needs Debian's chromium and chromium-driver (make test installs them)")


@pytest.fixture(scope="module")
def browser():
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1200,900",
                 # No way out: every host name fails and any proxy is a dead end.
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--proxy-server=http://127.0.0.1:9",
                 "--proxy-bypass-list=<-loopback>"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is not ours: a sanitizer runtime preloaded into this
    # interpreter (the sanitizer leg) stays out of it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER, env=env), options=options)
    try:
        driver.set_network_conditions(offline=True, latency=0, download_throughput=0, upload_throughput=0)
        yield driver
    finally:
        driver.quit()


def opened(browser, page):
    """Loads the page; its console's messages and what it fetched."""
    browser.get_log("browser")  # what came before
    browser.get(page.as_uri())
    drawn = browser.execute_script(
        "return Array.from(document.querySelectorAll('.js-plotly-plot')).map(g => g.data.length)")
    fetched = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    return drawn, browser.get_log("browser"), fetched


def hover(browser, column, row, columns, rows):
    """Moves the pointer over a cell of the map as a user would; the lines the
    hover label shows."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    area = browser.find_element(By.CSS_SELECTOR, "#figure0 .nsewdrag")
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", area)
    w, h = area.size["width"], area.size["height"]
    ActionChains(browser).move_to_element_with_offset(
        area, int((column + 0.5) * w / columns - w / 2), int((row + 0.5) * h / rows - h / 2)).perform()
    return browser.execute_script("""
        const label = document.querySelector('#figure0 .hoverlayer .hovertext text');
        return label ? Array.from(label.childNodes, n => n.textContent) : [];""")


def pct(x, digits=2):
    return f"{100 * x:.{digits}f}"


def expected_hover(cell, cur):
    """The hover text made here from the JSON figures."""
    lines = [f"goal +{cell['goal']:g} {cur} (stops at {cell['stops_at']:.2f} {cur}), loss limit {cell['max_loss']:g} {cur}",
             f"best: {cell['best_unit']:g} {cur}, {pct(cell['chance'])} %"]
    if cell["runner_up_unit"] is not None:
        lines.append(f"runner-up: {cell['runner_up_unit']:g} {cur}, {pct(cell['runner_up_chance'])} %, "
                     f"margin {pct(cell['margin'], 3)} points")
    if cell["near_ties"]:
        lines.append("practically tied: " + ", ".join(f"{u:g} {cur}" for u in cell["near_ties"]))
    if cell["edge"]:
        lines.append(f"the best is the {cell['edge']} candidate; try also "
                     + " ".join(f"{u:g}" for u in cell["beyond_edge"]))
    lines.append("candidates:")
    for r in cell["candidates"]:
        if r["cannot_play"] is not None:
            lines.append(f"  {r['base_unit']:g} {cur}: cannot play: {r['cannot_play']}")
            continue
        ex = r["exact"]
        mark = {"best": " <", "near-tie": " ="}.get(r["mark"], "")
        lines.append(f"  {r['base_unit']:g} {cur}: {pct(ex['goal_probability'])} %, exp. spins "
                     f"{ex['expected_spins']:.1f}, exp. final {ex['expected_final_balance']:.2f} {cur}{mark}")
    return lines


def test_the_map_report_opens_offline_and_its_hover_shows_the_commands_figures(browser, tmp_path):
    page, figures = tmp_path / "r.html", tmp_path / "r.json"
    # Cells with near-ties, an edge and a candidate that cannot play.
    proc = run_command("--balance", "1000", "--goal", "100", "600", "--max-loss", "100", "200",
                       "--base-units", "1", "2", "5", "20", "--no-chart",
                       "--html", str(page), "--json", str(figures))
    assert proc.returncode == 0, proc.stderr
    drawn, console, fetched = opened(browser, page)
    assert drawn == [1] and console == [] and fetched == []
    data = json.loads(figures.read_text(encoding="utf-8"))
    goals, losses = data["settings"]["goals"], data["settings"]["max_losses"]
    grid = grid_cells(proc.stdout)
    seen = set()
    for cell in data["cells"]:
        column, row = goals.index(cell["goal"]), losses.index(cell["max_loss"])
        shown = hover(browser, column, row, len(goals), len(losses))
        assert shown == expected_hover(cell, "EUR"), (cell["goal"], cell["max_loss"])
        # The same best and chance as the text grid.
        unit, chance = grid[f"{cell['goal']:g}", f"{cell['max_loss']:g}"]
        assert shown[1] == f"best: {unit.rstrip('^v=!')} EUR, {chance} %"
        seen.update(m for m in cell["marks"])
        seen.update("cannot" for r in cell["candidates"] if r["cannot_play"])
    assert {"=", "^", "cannot"} <= seen  # the cases the hover must show are there
    assert browser.get_log("browser") == []


def test_the_table_report_opens_offline_with_its_table_and_chart(browser, tmp_path):
    page = tmp_path / "t.html"
    proc = run_command("--base-units", "0.2", "1", "5", "60", "--searches", "0", "--no-chart", "--html", str(page))
    assert proc.returncode == 0, proc.stderr
    drawn, console, fetched = opened(browser, page)
    assert drawn == [4] and console == [] and fetched == []
    from selenium.webdriver.common.by import By

    rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
            for tr in browser.find_elements(By.CSS_SELECTOR, "table")[1].find_elements(By.TAG_NAME, "tr")[1:]]
    table = {line.split()[0]: line.split() for line in proc.stdout.splitlines() if line.strip()}
    for cells in rows:
        words = table[cells[0].replace(" ", "")]
        if cells[1].startswith("cannot play"):
            assert words[1:3] == ["cannot", "play:"]
        else:
            assert cells[1] == f"{words[1]} %" and cells[3] == words[-2] and cells[4] == words[-1]
