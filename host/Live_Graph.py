"""Stand-in for the host's Live_Graph module: a balance graph that never opens a window.

It keeps the latest series it was shown and, when run, draws it to a PNG with
Pillow if OUTPUT_DIR is set, so a run can be looked at afterwards. The picture
has axis titles, the start balance and, when the host tells the graph the run's
limits (`set_limits`), the goal and loss-floor lines, a legend, and labels
placed so that none covers another.
"""

import itertools
import math
import re
from pathlib import Path

OUTPUT_DIR = None          # folder for the PNGs; None means draw nothing
SIZE = (960, 560)
MARGIN = (96, 84, 170, 70)  # left, top, right, bottom: room for ticks, titles and labels

BALANCE = (20, 90, 200)
START = (120, 120, 120)
GOAL = (20, 140, 60)
FLOOR = (200, 40, 40)
TEXT = (30, 30, 30)
GRID = (232, 232, 232)

instances = []             # every graph made, oldest first
_numbers = itertools.count(1)


class LiveGraph:
    def __init__(self, title, strategy_name, icon_path, initial_balance):
        self.title = title
        self.strategy_name = strategy_name
        self.icon_path = icon_path
        self.initial_balance = initial_balance
        self.xs, self.ys = [], []
        self.pending_stake = 0
        self.updates = 0
        self.keep_alive_calls = 0
        self.run_calls = 0
        self.last_png_path = None
        self.number = next(_numbers)
        self.goal_balance = None   # the balance at which the run stops, won
        self.loss_floor = None     # the balance no stake may take the run below
        self.currency = None
        self.labels = []           # (text, box) of every text of the last picture
        instances.append(self)

    def set_limits(self, goal_balance=None, loss_floor=None, currency=None):
        """What the host knows of the run beyond the start balance, for the picture."""
        self.goal_balance, self.loss_floor, self.currency = goal_balance, loss_floor, currency

    def update_graph(self, strategy_name, xs, ys, pending_stake):
        if len(xs) != len(ys):
            raise ValueError(f"update_graph needs as many x values as balances ({len(xs)} != {len(ys)})")
        # Copies: the caller keeps appending to its own lists.
        self.strategy_name = strategy_name
        self.xs, self.ys = list(xs), list(ys)
        self.pending_stake = pending_stake
        self.updates += 1

    def keep_alive(self):
        # A window would pump its events here; there is none.
        self.keep_alive_calls += 1

    def run(self):
        self.run_calls += 1
        if OUTPUT_DIR is None:
            return
        folder = Path(OUTPUT_DIR)
        folder.mkdir(parents=True, exist_ok=True)
        safe = re.sub(r"[^A-Za-z0-9_-]+", "_", str(self.strategy_name)) or "graph"
        path = folder / f"{safe}_balance_{self.number}.png"
        self.draw().save(path)
        self.last_png_path = path

    def draw(self):
        return _Picture(self).draw()


def reset():
    """Forget the graphs made so far."""
    instances.clear()


# ---- drawing ----

def place_labels(wanted, height, top, bottom):
    """Vertical positions (label centres) for labels wanted at `wanted`: in the
    same order, at least `height` apart, inside [top, bottom] when there is
    room, each group of crowded labels centred on where its members want to be."""
    order = sorted(range(len(wanted)), key=lambda i: wanted[i])
    groups = []                                    # [first centre, members]
    for i in order:
        groups.append([wanted[i], [i]])
        while len(groups) > 1 and groups[-2][0] + len(groups[-2][1]) * height > groups[-1][0]:
            members = groups[-2][1] + groups.pop()[1]
            first = sum(wanted[m] - k * height for k, m in enumerate(members)) / len(members)
            groups[-1] = [first, members]
    placed = [0.0] * len(wanted)
    ranked = [(first + k * height, m) for first, members in groups for k, m in enumerate(members)]
    # Into the bounds: push down from the top, then up from the bottom.
    ys = [y for y, _ in ranked]
    for k in range(len(ys)):
        ys[k] = max(ys[k], top if k == 0 else ys[k - 1] + height)
    for k in reversed(range(len(ys))):
        ys[k] = min(ys[k], bottom if k == len(ys) - 1 else ys[k + 1] - height)
    for y, (_, m) in zip(ys, ranked):
        placed[m] = y
    return placed


def nice_step(span, most):
    """A step of 1, 2 or 5 times a power of ten giving at most `most` steps over `span`."""
    if span <= 0:
        return 1.0
    raw = span / most
    power = 10 ** math.floor(math.log10(raw))
    for factor in (1, 2, 5, 10):
        if factor * power >= raw:
            return factor * power
    return 10 * power


def ticks(lo, hi, most):
    step = nice_step(hi - lo, most)
    first, last = math.ceil(lo / step - 1e-9), math.floor(hi / step + 1e-9)
    return [round(k * step, 10) for k in range(first, last + 1)], step


def boxes_overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


class _Picture:
    """One drawing of a graph's latest series."""

    def __init__(self, graph):
        from PIL import Image, ImageDraw, ImageFont

        self.graph = graph
        self.image = Image.new("RGB", SIZE, "white")
        self.d = ImageDraw.Draw(self.image)
        self.font = ImageFont.load_default(size=13)
        self.bold = ImageFont.load_default(size=16)
        self.labels = []
        self.left, self.top = MARGIN[0], MARGIN[1]
        self.right, self.bottom = SIZE[0] - MARGIN[2], SIZE[1] - MARGIN[3]

    def text(self, xy, text, fill=TEXT, font=None, anchor="la"):
        font = font or self.font
        self.d.text(xy, text, fill=fill, font=font, anchor=anchor)
        self.labels.append((text, self.d.textbbox(xy, text, font=font, anchor=anchor)))

    def text_height(self):
        box = self.d.textbbox((0, 0), "0.9Ag", font=self.font)
        return box[3] - box[1]

    def dashed(self, y, colour):
        x = self.left
        while x < self.right:
            self.d.line([(x, y), (min(x + 8, self.right), y)], fill=colour, width=2)
            x += 14

    def draw(self):
        g = self.graph
        start = float(g.initial_balance)
        xs = [float(x) for x in g.xs] or [0.0]
        ys = [float(y) for y in g.ys] or [start]
        lines = [("start", start, START)]
        if g.goal_balance is not None:
            lines.append(("goal", float(g.goal_balance), GOAL))
        if g.loss_floor is not None:
            lines.append(("loss floor", float(g.loss_floor), FLOOR))

        x_lo, x_hi = min(xs), max(xs)
        if x_hi == x_lo:
            x_hi = x_lo + 1
        y_lo = min(ys + [v for _, v, _ in lines])
        y_hi = max(ys + [v for _, v, _ in lines])
        if y_hi - y_lo < 1:   # a flat run still gets a scale of whole cents
            middle = (y_lo + y_hi) / 2
            y_lo, y_hi = middle - 0.5, middle + 0.5
        pad = (y_hi - y_lo) * 0.06
        y_lo, y_hi = y_lo - pad, y_hi + pad

        def px(x):
            return self.left + (x - x_lo) / (x_hi - x_lo) * (self.right - self.left)

        def py(y):
            return self.bottom - (y - y_lo) / (y_hi - y_lo) * (self.bottom - self.top)

        currency = f" ({g.currency})" if g.currency else ""
        self.axes(x_lo, x_hi, y_lo, y_hi, px, py, currency)
        for name, value, colour in lines:
            self.dashed(py(value), colour)
        points = [(px(x), py(y)) for x, y in zip(xs, ys)]
        if len(points) > 1:
            self.d.line(points, fill=BALANCE, width=2)
        end_x, end_y = points[-1]
        self.d.ellipse([end_x - 4, end_y - 4, end_x + 4, end_y + 4], fill=BALANCE)

        # Labels in the right margin, each beside its line, none on another.
        tagged = [(f"{name} {value:.2f}", py(value), colour) for name, value, colour in lines]
        tagged.append((f"end {ys[-1]:.2f}", end_y, BALANCE))
        height = self.text_height() + 4
        placed = place_labels([y for _, y, _ in tagged], height, self.top, self.bottom)
        for (text, wanted, colour), y in zip(tagged, placed):
            self.d.line([(self.right, wanted), (self.right + 12, y)], fill=colour, width=1)
            self.text((self.right + 16, y), text, fill=colour, anchor="lm")

        self.text((self.left, 14), f"{g.title}: {g.strategy_name}", font=self.bold)
        spins = len(ys) - 1
        self.text((self.left, 38), f"balance after each spin; {spins} spin{'s' if spins != 1 else ''}, "
                                   f"ended at {ys[-1]:.2f}{' ' + g.currency if g.currency else ''}")
        self.legend(lines)
        self.graph.labels = self.labels
        return self.image

    def axes(self, x_lo, x_hi, y_lo, y_hi, px, py, currency):
        d = self.d
        y_values, y_step = ticks(y_lo, y_hi, 8)
        decimals = 0 if y_step >= 1 else 2
        for v in y_values:
            y = py(v)
            d.line([(self.left, y), (self.right, y)], fill=GRID, width=1)
            d.line([(self.left - 5, y), (self.left, y)], fill=TEXT, width=1)
            self.text((self.left - 8, y), f"{v:.{decimals}f}", anchor="rm")
        x_values, _ = ticks(x_lo, x_hi, 10)
        for v in x_values:
            if v != int(v):
                continue
            x = px(v)
            d.line([(x, self.bottom), (x, self.bottom + 5)], fill=TEXT, width=1)
            self.text((x, self.bottom + 8), f"{int(v)}", anchor="ma")
        d.line([(self.left, self.top), (self.left, self.bottom), (self.right, self.bottom)],
               fill=TEXT, width=1)
        self.text(((self.left + self.right) / 2, self.bottom + 30), "spins played", anchor="ma")
        self.vertical_text(f"balance{currency}", 14, (self.top + self.bottom) / 2)

    def vertical_text(self, text, x, y_centre):
        from PIL import Image, ImageDraw

        box = self.d.textbbox((0, 0), text, font=self.font)
        w, h = box[2] - box[0] + 2, box[3] + 2
        strip = Image.new("RGB", (w, h), "white")
        ImageDraw.Draw(strip).text((0, 0), text, fill=TEXT, font=self.font)
        turned = strip.rotate(90, expand=True)
        top = int(y_centre - turned.size[1] / 2)
        self.image.paste(turned, (x, top))
        self.labels.append((text, (x, top, x + turned.size[0], top + turned.size[1])))

    def legend(self, lines):
        entries = [("balance", BALANCE, False)] + [(name, colour, True) for name, _, colour in lines]
        x = self.right + MARGIN[2] - 8
        y = 64
        # Right to left, so the legend ends at the picture's right edge.
        for name, colour, dashed in reversed(entries):
            box = self.d.textbbox((0, 0), name, font=self.font)
            x -= box[2] - box[0]
            self.text((x, y), name, anchor="lm")
            x -= 30
            if dashed:
                self.d.line([(x, y), (x + 8, y)], fill=colour, width=2)
                self.d.line([(x + 14, y), (x + 22, y)], fill=colour, width=2)
            else:
                self.d.line([(x, y), (x + 22, y)], fill=colour, width=2)
            x -= 18
