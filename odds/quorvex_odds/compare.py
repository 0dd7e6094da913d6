"""Figures that compare base units: bands of the host's estimates, the chance
that its 1000-run search picks another candidate, the best candidate."""

import math

RUNS = 1000  # runs of one host estimate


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
