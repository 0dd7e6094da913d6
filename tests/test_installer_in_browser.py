"""The host page before and after the installer's import, in a real browser
(headless Chromium through its WebDriver): the strategy's select offers
"Quorvex" right after "Orvandel", choosing it works, and every other
element, attribute, text and box on the page is as it was."""

import os
import shutil

import pytest
from installer_pages import SAMPLE_PAGE

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")

pytestmark = pytest.mark.skipif(
    os.name == "nt" or not (CHROMIUM and CHROMEDRIVER),
    reason="needs Debian's chromium and chromium-driver (make test installs them)")

# What the browser makes of a page: its document's kind, every element with
# its attributes and every text that is not white space only, in document
# order with its depth; the box of every element but the options (which
# the closed select draws itself); the select's options.
PAGE_AS_SHOWN = """
function walk(node, depth, out) {
    for (const child of node.childNodes) {
        if (child.nodeType === Node.ELEMENT_NODE) {
            const attrs = Array.from(child.attributes, a => [a.name, a.value]).sort();
            out.push([depth, child.tagName, attrs]);
            walk(child, depth + 1, out);
        } else if (child.nodeType === Node.TEXT_NODE && child.data.trim()) {
            out.push([depth, "#text", child.data]);
        } else if (child.nodeType === Node.COMMENT_NODE) {
            out.push([depth, "#comment", child.data]);
        }
    }
    return out;
}
const boxes = Array.from(document.querySelectorAll("*"))
    .filter(e => e.tagName !== "OPTION")
    .map(e => { const r = e.getBoundingClientRect(); return [e.tagName, r.x, r.y, r.width, r.height]; });
const select = document.getElementById("strategy");
return {
    doctype: document.doctype && document.doctype.name,
    mode: document.compatMode,
    charset: document.characterSet,
    title: document.title,
    nodes: walk(document, 0, []),
    boxes: boxes,
    options: Array.from(select.options, o => [o.value, o.text, o.selected]),
};
"""


@pytest.fixture(scope="module")
def browser():
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1024,768"):
        options.add_argument(flag)
    # The browser is not ours: a sanitizer runtime preloaded into this
    # interpreter (the sanitizer leg) stays out of it.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER, env=env), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def shown(browser, page):
    browser.get(page.as_uri())
    return browser.execute_script(PAGE_AS_SHOWN)


def with_strategy(before):
    """What the browser must show after the edit: the page before, with the
    strategy's option (and its text) right after the "Orvandel" one."""
    nodes = list(before["nodes"])
    anchor = next(i for i, n in enumerate(nodes)
                  if n[1] == "OPTION" and ["value", "Orvandel"] in n[2])
    depth = nodes[anchor][0]
    assert nodes[anchor + 1] == [depth + 1, "#text", "Orvandel"]
    nodes[anchor + 2:anchor + 2] = [[depth, "OPTION", [["value", "Quorvex"]]],
                                    [depth + 1, "#text", "Quorvex"]]
    options = list(before["options"])
    at = options.index(["Orvandel", "Orvandel", False])
    options.insert(at + 1, ["Quorvex", "Quorvex", False])
    return dict(before, nodes=nodes, options=options)


PAGES = [
    # id, the page's bytes
    ("plain", SAMPLE_PAGE.read_bytes()),
    ("CR LF line ends", SAMPLE_PAGE.read_bytes().replace(b"\n", b"\r\n")),
    ("byte-order mark", b"\xef\xbb\xbf" + SAMPLE_PAGE.read_bytes()),
    ("byte-order mark and CR LF line ends",
     b"\xef\xbb\xbf" + SAMPLE_PAGE.read_bytes().replace(b"\n", b"\r\n")),
]


@pytest.mark.parametrize("page_bytes", [c[1] for c in PAGES], ids=[c[0] for c in PAGES])
def test_the_edited_page_in_a_browser(browser, tmp_path, app, run_import, page_bytes):
    original = tmp_path / "before" / "index.html"
    original.parent.mkdir()
    original.write_bytes(page_bytes)
    page = app / "index.html"
    page.write_bytes(page_bytes)

    out = run_import()
    assert (out.returncode, out.stdout) == (0, ""), out.stderr
    assert page.read_bytes() != page_bytes
    assert page.read_bytes().startswith(b"\xef\xbb\xbf") == page_bytes.startswith(b"\xef\xbb\xbf")

    before = shown(browser, original)
    assert before["charset"] == "UTF-8" and before["title"] == "Roulette Strategies"
    after = shown(browser, page)
    assert after == with_strategy(before)

    # Choosing the strategy: the select and the form both take it, and the
    # page hears of the change as it would of a user's choice.
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    browser.execute_script("""
        window.changes = [];
        document.getElementById("strategy").addEventListener(
            "change", e => window.changes.push(e.target.value));
    """)
    select = Select(browser.find_element(By.ID, "strategy"))
    select.select_by_visible_text("Quorvex")
    assert select.first_selected_option.get_attribute("value") == "Quorvex"
    chosen = browser.execute_script("""
        const select = document.getElementById("strategy");
        const form = document.getElementById("strategy-form");
        return [select.value, select.selectedIndex, new FormData(form).get("strategy"),
                window.changes];
    """)
    orvandel = [o[0] for o in after["options"]].index("Orvandel")
    assert chosen == ["Quorvex", orvandel + 1, "Quorvex", ["Quorvex"]]
