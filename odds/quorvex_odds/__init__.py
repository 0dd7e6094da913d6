"""Exact odds of a run of the Quorvex strategy.

`exact_odds(base_unit, initial_balance, goal, max_loss)` gives, for the bet
model the strategy plays (spins independent and uniform over 0 to 36), the
exact chance that a run reaches its goal and that it stops at its loss floor,
its expected spins and final balance, the standard error of the host's
1000-run estimate at that chance, and bounds on the numerical error.
`exact_chance(...)` gives the chance of reaching the goal alone, the same to
the last bit, in a fraction of the time.
`python -m quorvex_odds` compares base units in a table and a chart.
"""

from ._odds import MAX_POINTS, MAX_STATES, Odds, OddsLimitError, exact_chance, exact_chances, exact_odds

__all__ = ["exact_odds", "exact_chance", "exact_chances", "Odds", "OddsLimitError", "MAX_STATES", "MAX_POINTS"]
