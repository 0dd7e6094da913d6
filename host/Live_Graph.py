"""Stand-in for the host's Live_Graph module: a balance graph that never opens a window.

It keeps the latest series it was shown and, when run, draws it to a PNG with
Pillow if OUTPUT_DIR is set, so a run can be looked at afterwards.
"""

import itertools
import re
from pathlib import Path

OUTPUT_DIR = None          # folder for the PNGs; None means draw nothing
SIZE = (800, 480)
MARGIN = (70, 60, 30, 50)  # left, top, right, bottom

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
        instances.append(self)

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
        from PIL import Image, ImageDraw, ImageFont

        img = Image.new("RGB", SIZE, "white")
        d = ImageDraw.Draw(img)
        font = ImageFont.load_default()
        left, top, right, bottom = MARGIN[0], MARGIN[1], SIZE[0] - MARGIN[2], SIZE[1] - MARGIN[3]

        xs = [float(x) for x in self.xs] or [0.0]
        ys = [float(y) for y in self.ys] or [float(self.initial_balance)]
        x_lo, x_hi = min(xs), max(xs)
        y_lo = min(min(ys), float(self.initial_balance))
        y_hi = max(max(ys), float(self.initial_balance))
        # A flat or single-point series still needs a range to scale by.
        if x_hi == x_lo:
            x_hi = x_lo + 1
        if y_hi == y_lo:
            y_lo, y_hi = y_lo - 1, y_hi + 1

        def to_px(x, y):
            return (left + (x - x_lo) / (x_hi - x_lo) * (right - left),
                    bottom - (y - y_lo) / (y_hi - y_lo) * (bottom - top))

        d.line([(left, top), (left, bottom), (right, bottom)], fill="black", width=1)
        base_y = to_px(x_lo, float(self.initial_balance))[1]
        d.line([(left, base_y), (right, base_y)], fill=(160, 160, 160), width=1)
        d.text((left - 60, base_y - 6), f"{float(self.initial_balance):.2f}", fill="gray", font=font)
        d.text((left - 60, top - 6), f"{y_hi:.2f}", fill="black", font=font)
        d.text((left - 60, bottom - 6), f"{y_lo:.2f}", fill="black", font=font)
        d.text((left, bottom + 8), f"{x_lo:g}", fill="black", font=font)
        d.text((right - 20, bottom + 8), f"{x_hi:g}", fill="black", font=font)

        points = [to_px(x, y) for x, y in zip(xs, ys)]
        if len(points) > 1:
            d.line(points, fill=(20, 90, 200), width=2)
        for px, py in points[-1:]:
            d.ellipse([px - 3, py - 3, px + 3, py + 3], fill=(20, 90, 200))

        d.text((left, 12), str(self.title), fill="black", font=font)
        d.text((left, 30), f"{self.strategy_name}  -  balance {ys[-1]:.2f}", fill="black", font=font)
        return img


def reset():
    """Forget the graphs made so far."""
    instances.clear()
