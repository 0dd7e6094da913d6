"""Figures that compare base units: bands of the host's estimates, the chance
that its 1000-run search picks another candidate, the best candidate."""

import math

from .host import RUNS  # runs of one host estimate, as the native estimate counts them


def wilson_band(share, runs, z=1.959963984540054):
    """95 % band of a share observed over `runs` runs, as fractions."""
    centre = (share + z * z / (2 * runs)) / (1 + z * z / runs)
    half = z * math.sqrt(share * (1 - share) / runs + z * z / (4 * runs * runs)) / (1 + z * z / runs)
    return max(0.0, centre - half), min(1.0, centre + half)


def binomial(n, p):
    """P(X = k) for k = 0..n, X ~ Binomial(n, p)."""
    if p <= 0.0:
        return [1.0] + [0.0] * n
    if p >= 1.0:
        return [0.0] * n + [1.0]
    logs = [math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)
            + k * math.log(p) + (n - k) * math.log1p(-p) for k in range(n + 1)]
    return [math.exp(x) for x in logs]


def chance_of_another(chances, fits, best):
    """The chance that the host's search picks another candidate than `best`,
    its 1000-run counts being independent binomials of the exact chances (a
    candidate it skips counts as 0.0, and the first of equal estimates wins)."""
    pmf = [binomial(RUNS, p) if ok else [1.0] + [0.0] * RUNS for p, ok in zip(chances, fits)]
    cdf = []
    for dist in pmf:
        total, row = 0.0, []
        for x in dist:
            total += x
            row.append(min(total, 1.0))
        cdf.append(row)
    picked = 0.0
    for k in range(RUNS + 1):
        term = pmf[best][k]
        for i in range(len(pmf)):
            if i == best:
                continue
            # Earlier candidates must stay below k; later ones may tie.
            below = cdf[i][k - 1] if k > 0 else 0.0
            term *= below if i < best else cdf[i][k]
        picked += term
    return 1.0 - picked


def best_candidate(rows, chances):
    """The candidate with the highest chance, among those the host's search can
    choose (all of them when none passes its limit test); the first of equals."""
    pool = [i for i, r in enumerate(rows) if r.fits and chances[i] is not None]
    if not pool:
        pool = [i for i, c in enumerate(chances) if c is not None]
    if not pool:
        return None
    return max(pool, key=lambda i: (chances[i], -i))


# Exact chances closer than this (a fraction) are practically tied: one run
# in the host's 1000, the finest step its estimate takes, so that no host
# estimate can ever tell them apart.
TIE_MARGIN = 1 / RUNS


def near_ties(rows, chances, best):
    """The candidates the host's search may choose whose chance lies within
    TIE_MARGIN of the best's."""
    if best is None:
        return []
    top = chances[best]
    return [i for i, c in enumerate(chances)
            if i != best and c is not None and rows[i].fits == rows[best].fits and top - c < TIE_MARGIN]


def series(x, up, count=2):
    """The next `count` values of the 1-2-5 series above (or below) `x`."""
    if not x > 0:
        return []
    e = math.floor(math.log10(x))
    values = sorted({round(m * 10.0 ** k, 12) for k in range(e - 3, e + 4) for m in (1, 2, 5)})
    if up:
        return [v for v in values if v > x * (1 + 1e-9)][:count]
    return [v for v in values if v < x * (1 - 1e-9)][-count:]


def runner_up(rows, chances, best):
    """The candidate the best would give way to: the next highest chance
    among those best_candidate chose from; None when there is none."""
    if best is None:
        return None
    pool = [i for i, r in enumerate(rows)
            if i != best and chances[i] is not None and r.fits == rows[best].fits]
    if not pool:
        pool = [i for i, c in enumerate(chances) if i != best and c is not None]
    return max(pool, key=lambda i: (chances[i], -i)) if pool else None


# Smallest base unit a run stakes: a hundredth, the finest amount the host plays.
SMALLEST_UNIT = 0.01


def beyond_edge(rows, best, plays, fewest=2):
    """When the best is the smallest or the largest candidate that plays
    (of at least `fewest` that play): ("smallest" or "largest", the next
    1-2-5 values beyond it for which `plays(unit)`, that is, that can play
    a spin here, perhaps none), the edge with values beyond it first; else
    None."""
    played = [r.base_unit for r in rows if r.cannot_play is None]
    if best is None or len(played) < fewest:
        return None
    unit = rows[best].base_unit
    found = []
    for edge, up in (("largest", True), ("smallest", False)):
        if unit == (max(played) if up else min(played)):
            more = [v for v in series(unit, up) if v >= SMALLEST_UNIT and plays(v)]
            found.append((edge, more))
    found.sort(key=lambda item: not item[1])
    return found[0] if found else None


# Without --base-units the candidates are the 1-2-5 values from the one at
# or below this share of the smallest goal or loss limit (a smaller unit
# plays so many spins that the house edge wins; over the host's own settings,
# 20 and 50, this gives its six defaults) up to the largest that can play.
SMALLEST_SHARE = 1 / 200


def one_two_five(low, high):
    """The 1-2-5 values from the one at or below `low` up to `high`."""
    values, e = [], math.floor(math.log10(low)) - 1
    while not values or values[-1] <= high * (1 + 1e-9):
        values += [round(m * 10.0 ** e, 12) for m in (1, 2, 5)]
        e += 1
    start = max(i for i, v in enumerate(values) if v <= low * (1 + 1e-9))
    return [int(v) if v == int(v) else v for v in values[start:] if v <= high * (1 + 1e-9)]


def following_the_amounts(settings, plays):
    """The candidates that follow the amounts: the 1-2-5 series over the base
    units that can play a spin (`plays(unit, goal, loss)`) in any of
    `settings` ((goal, loss) pairs), from SMALLEST_SHARE of the smallest
    goal or loss limit (a hundredth at least); [] when none can play."""
    smallest = min(min(g, l) for g, l in settings)
    low = max(SMALLEST_UNIT, smallest * SMALLEST_SHARE)
    largest = max(l for _, l in settings)  # a unit above every loss limit cannot play
    units = one_two_five(low, largest)
    playing = [v for v in units if any(plays(v, g, l) for g, l in settings)]
    if not playing:
        return []
    return [v for v in units if playing[0] <= v <= playing[-1]]
