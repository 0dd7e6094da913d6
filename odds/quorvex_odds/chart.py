"""The comparison chart, drawn with Pillow: the chance of reaching the goal
(exact, and the host's estimate with its 95 % band) and the expected final
balance, against the base unit."""

import math

from PIL import Image, ImageDraw, ImageFont

from .compare import RUNS, chance_of, wilson_band

WIDTH, HEIGHT = 960, 790
LEFT, RIGHT = 100, 30
TOP = 70
PANEL = 270  # height of each panel's plot area
GAP = 110    # room between the panels for the first panel's axis labels

BLUE = (31, 119, 180)
ORANGE = (230, 120, 20)
GREEN = (44, 160, 44)
GREY = (120, 120, 120)
GRID = (225, 225, 225)
INK = (20, 20, 20)


def _font(size):
    try:
        return ImageFont.load_default(size=size)
    except (TypeError, OSError):  # an older Pillow, or one without FreeType
        return ImageFont.load_default()


def _nice_ticks(low, high, count=5):
    """Round tick values covering low..high."""
    # A range narrower than the floats around it tell apart is widened to a
    # few billionths of its size, so that every tick is a number of its own.
    least = 1e-9 * max(abs(low), abs(high))
    if high - low < least:
        high = low + least
    if high <= low:
        high = low + 1.0
    raw = (high - low) / count
    magnitude = 10 ** math.floor(math.log10(raw))
    step = min((m * magnitude for m in (1, 2, 2.5, 5, 10) if m * magnitude >= raw), default=raw)
    first = math.floor(low / step)
    ticks = []
    k = first
    while k * step <= high + step * 1e-9:
        ticks.append(round(k * step, 10))
        k += 1
    if ticks[-1] < high:
        ticks.append(round(ticks[-1] + step, 10))
    return ticks


class _Axes:
    """One panel: data coordinates to pixels, the frame, grid and labels."""

    def __init__(self, image, top, xs, y_low, y_high, log_x):
        self.image, self.draw, self.top = image, ImageDraw.Draw(image), top
        self.log_x = log_x
        tx = [math.log10(x) for x in xs] if log_x else list(xs)
        # At least a few billionths of the values: a narrower axis than the
        # floats around them tell apart would have no length.
        pad = max((max(tx) - min(tx)) * 0.06 or 0.5, 1e-9 * max(abs(t) for t in tx))
        self.x_low, self.x_high = min(tx) - pad, max(tx) + pad
        self.ticks = _nice_ticks(y_low, y_high)
        self.y_low, self.y_high = self.ticks[0], self.ticks[-1]

    def px(self, x):
        t = math.log10(x) if self.log_x else x
        return LEFT + (t - self.x_low) / (self.x_high - self.x_low) * (WIDTH - LEFT - RIGHT)

    def py(self, y):
        return self.top + PANEL - (y - self.y_low) / (self.y_high - self.y_low) * PANEL

    def frame(self, xs, x_labels, y_title, font, small):
        d = self.draw
        for y in self.ticks:
            d.line([(LEFT, self.py(y)), (WIDTH - RIGHT, self.py(y))], fill=GRID)
            label = f"{y:g}"
            w = d.textlength(label, font=small)
            d.text((LEFT - 8 - w, self.py(y) - 7), label, fill=INK, font=small)
        for x, label in zip(xs, x_labels):
            d.line([(self.px(x), self.top), (self.px(x), self.top + PANEL)], fill=GRID)
            w = d.textlength(label, font=small)
            d.text((self.px(x) - w / 2, self.top + PANEL + 6), label, fill=INK, font=small)
        d.rectangle([LEFT, self.top, WIDTH - RIGHT, self.top + PANEL], outline=INK)
        # The y-axis title, turned a quarter.
        w = int(d.textlength(y_title, font=font)) + 4
        title = Image.new("RGBA", (w, 22), (255, 255, 255, 0))
        ImageDraw.Draw(title).text((2, 2), y_title, fill=INK, font=font)
        title = title.rotate(90, expand=True)
        self.image.paste(title, (14, int(self.top + PANEL / 2 - w / 2)), title)

    def legend(self, entries, font, points):
        """entries: (label, colour, kind) with kind 'line', 'band', 'ring' or 'dash';
        placed in the right-hand corner, top or bottom, farther from `points`."""
        d = self.draw
        width = max(d.textlength(label, font=font) for label, _, _ in entries) + 56
        height = 8 + 22 * len(entries)
        x0 = WIDTH - RIGHT - width - 10
        right = [y for x, y in points if x >= x0 - 20]
        crowded_top = sum(y < self.top + PANEL / 2 for y in right) > len(right) / 2
        y0 = self.top + PANEL - height - 10 if crowded_top else self.top + 10
        d.rectangle([x0, y0, x0 + width, y0 + height], fill=(255, 255, 255), outline=GREY)
        for n, (label, colour, kind) in enumerate(entries):
            y = y0 + 15 + 22 * n
            if kind == "band":
                d.line([(x0 + 24, y - 7), (x0 + 24, y + 7)], fill=colour, width=2)
                d.ellipse([x0 + 20, y - 4, x0 + 28, y + 4], fill=colour)
            elif kind == "ring":
                d.ellipse([x0 + 18, y - 6, x0 + 30, y + 6], outline=colour, width=2)
            elif kind == "dash":
                for s in range(0, 36, 9):
                    d.line([(x0 + 8 + s, y), (x0 + 13 + s, y)], fill=colour, width=2)
            else:
                d.line([(x0 + 8, y), (x0 + 40, y)], fill=colour, width=3)
                d.ellipse([x0 + 20, y - 4, x0 + 28, y + 4], fill=colour)
            d.text((x0 + 48, y - 8), label, fill=INK, font=font)


def _polyline(draw, points, colour):
    if len(points) > 1:
        draw.line(points, fill=colour, width=3)
    for x, y in points:
        draw.ellipse([x - 5, y - 5, x + 5, y + 5], fill=colour)


def draw_chart(path, rows, opts):
    """Writes the chart of `rows` (as the command builds them) to `path`."""
    cur = opts.currency
    image = Image.new("RGB", (WIDTH, HEIGHT), (255, 255, 255))
    d = ImageDraw.Draw(image)
    font, small, big = _font(15), _font(13), _font(18)

    xs = [r["base_unit"] for r in rows]
    log_x = min(xs) > 0 and max(xs) / min(xs) >= 5
    labels = [f"{x:g}" for x in xs]

    d.text((LEFT, 14), "Quorvex: chance of reaching the goal, and expected final balance",
           fill=INK, font=big)
    d.text((LEFT, 40), f"balance {opts.balance} {cur}, goal +{opts.goal} {cur}, "
                       f"loss limit {opts.max_loss} {cur}; host estimates from 1000 runs (seed {opts.seed})",
           fill=GREY, font=small)

    # Panel 1: the chance, in percent.
    chances = [chance_of(r) for r in rows]
    bands = []
    for r in rows:
        if "estimate" in r:
            low, high = wilson_band(r["estimate"], RUNS)
            bands.append((r["base_unit"], 100 * r["estimate"], 100 * low, 100 * high))
    values = [100 * c for c in chances if c is not None] + [v for b in bands for v in b[2:]]
    low = min(values, default=0.0)
    high = max(values, default=100.0)
    top = _Axes(image, TOP, xs, max(0.0, low - 2), min(100.0, high + 2), log_x)
    top.frame(xs, labels, "chance of reaching the goal (%)", font, small)
    for x, est, lo, hi in bands:
        px = top.px(x) + 7
        d.line([(px, top.py(lo)), (px, top.py(hi))], fill=ORANGE, width=2)
        for y in (lo, hi):
            d.line([(px - 4, top.py(y)), (px + 4, top.py(y))], fill=ORANGE, width=2)
        d.ellipse([px - 4, top.py(est) - 4, px + 4, top.py(est) + 4], fill=ORANGE)
    points = [(top.px(r["base_unit"]), top.py(100 * r["odds"].goal_probability))
              for r in rows if r["odds"] is not None]
    _polyline(d, points, BLUE)
    entries = [("exact chance", BLUE, "line")]
    # Beyond the exact limits: the share of one million runs, a hollow mark.
    estimated = [(top.px(r["base_unit"]), top.py(100 * r["million"])) for r in rows if "million" in r]
    for x, y in estimated:
        d.ellipse([x - 6, y - 6, x + 6, y + 6], outline=BLUE, width=2)
    if estimated:
        entries.append(("one million runs (beyond the exact limits)", BLUE, "ring"))
        points += estimated
    if bands:
        entries.append(("host's 1000-run estimate, 95 % band", ORANGE, "band"))
        points += [(top.px(x), top.py(y)) for x, _, lo, hi in bands for y in (lo, hi)]
    top.legend(entries, small, points)

    # Panel 2: the expected final balance, in the currency.
    finals = [(r["base_unit"], r["odds"].expected_final_balance) for r in rows if r["odds"] is not None]
    start = float(opts.balance)
    values = [f for _, f in finals] + [start]
    span = max(values) - min(values) or 1.0
    bottom = _Axes(image, TOP + PANEL + GAP, xs, min(values) - 0.1 * span, max(values) + 0.1 * span, log_x)
    bottom.frame(xs, labels, f"expected final balance ({cur})", font, small)
    y = bottom.py(start)
    for s in range(LEFT, WIDTH - RIGHT, 12):
        d.line([(s, y), (min(s + 6, WIDTH - RIGHT), y)], fill=GREY, width=2)
    points = [(bottom.px(x), bottom.py(f)) for x, f in finals]
    _polyline(d, points, GREEN)
    bottom.legend([("expected final balance (exact)", GREEN, "line"),
                   ("starting balance", GREY, "dash")], small, points + [(WIDTH - RIGHT, y)])

    x_title = f"base unit ({cur}{', log scale' if log_x else ''})"
    for panel in (top, bottom):
        w = d.textlength(x_title, font=font)
        d.text(((LEFT + WIDTH - RIGHT) / 2 - w / 2, panel.top + PANEL + 26), x_title, fill=INK, font=font)

    # Written whole beside the target, then put in its place; nothing is
    # left beside it when that fails.
    tmp = path.with_name(path.name + ".tmp")
    try:
        image.save(tmp, format="PNG")
        tmp.replace(path)
    except BaseException:
        tmp.unlink(missing_ok=True)
        raise
