"""The README's pictures of the odds command, made again: the map's chart
(docs/odds_map.png) and the report page as headless Chromium shows it, the
pointer over one of its cells (docs/odds_report.png).

    .venv/bin/python tools/odds_pictures.py
"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
MAP = ["--balance", "100", "--goal", "10:100:10", "--max-loss", "20:100:10"]
REPORT = ["--balance", "1000", "--goal", "100:1000:100", "--max-loss", "100:1000:100"]
HOVERED = (4, 2)  # the cell under the pointer: goal +500, loss limit 300


def odds(*args):
    subprocess.run([sys.executable, "-m", "quorvex_odds", *args], check=True, stdout=subprocess.DEVNULL)


def screenshot(page, picture):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1100,1250",
                 "--hide-scrollbars"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")), options=options)
    try:
        driver.get(page.as_uri())
        area = driver.find_element(By.CSS_SELECTOR, "#figure0 .nsewdrag")
        driver.execute_script("window.scrollTo(0, arguments[0].getBoundingClientRect().top - 420)", area)
        w, h = area.size["width"], area.size["height"]
        column, row = HOVERED
        ActionChains(driver).move_to_element_with_offset(
            area, int((column + 0.5) * w / 10 - w / 2), int((row + 0.5) * h / 10 - h / 2)).perform()
        driver.save_screenshot(str(picture))
    finally:
        driver.quit()


def main():
    odds(*MAP, "--chart", str(DOCS / "odds_map.png"))
    with tempfile.TemporaryDirectory() as scratch:
        page = Path(scratch) / "report.html"
        odds(*REPORT, "--no-chart", "--html", str(page))
        screenshot(page, DOCS / "odds_report.png")
    print(f"{DOCS / 'odds_map.png'}\n{DOCS / 'odds_report.png'}")


if __name__ == "__main__":
    main()
