"""The Quorvex strategy: six corner bets staked in multiples of a base unit,
played live through the host's operations or simulated against the
interpreter's `random` stream.

Amounts (base unit, balances, goal, loss limit) are ints or floats in the
host's currency and are taken to two decimals with `round` before use. Wrong
calls (a missing, extra or repeated argument) raise TypeError before anything
runs; nothing else is caught: an error from an amount, the host or the
generator reaches the caller unchanged.
"""

from typing import Literal

def Quorvex_Strategy(
    casino: object,
    table: object,
    currency: object,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: object,
    to_addr: str,
    version: object,
    liveStats: object,
) -> None:
    """Plays one live run at the host's table and reports it.

    `casino`, `table`, `currency` and `version` are handed to the host's
    operations unchanged; `goal` is the profit above `initial_balance` at which
    the run stops, `max_loss` the loss below it that the run must not pass;
    `number` is accepted and not read; `to_addr` receives the report e-mail;
    `liveStats` (tested for truth) feeds the host's live graph.

    Returns None once the run has ended ("Won", "Lost", "Table Limit" or
    "Tied") and its series, record and e-mail have been handed to the host.
    Raises whatever a host operation, the graph or the arithmetic on the
    amounts raises, at once.
    """

def Quorvex_Simulator(
    base_unit: float, initial_balance: float, goal: float, max_loss: float
) -> Literal["yes", "no"]:
    """Plays one simulated run against `random.randint(0, 36)` spins.

    Returns the text "yes" when the balance reached `initial_balance` + `goal`,
    "no" when the loss limit stopped the run first (a text: compare it with
    "yes", not with True). Raises TypeError (or the interpreter's own error)
    for amounts that `round` and arithmetic refuse, such as a str or None.
    """

def Quorvex_Percentage(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    already_checked: object,
) -> float:
    """Estimates the chance of reaching the goal over 1000 simulated runs.

    When `already_checked` is false, prints "Please wait while calculating the
    probability ..." first. Returns the percentage of runs that answered "yes",
    to two decimals, from 0.0 to 100.0 in steps of 0.1. Raises what a
    simulated run raises; the runs counted so far are dropped.
    """

def Quorvex_Optimal_Base_Unit(
    casino: object,
    table: object,
    currency: object,
    initial_balance: float,
    goal: float,
    max_loss: float,
) -> tuple[float, float]:
    """Picks the best base unit among the host's candidates.

    Prints "Please wait while calculating the optimal base unit ...", asks the
    host for its candidate base units (`Velmora.get_base_units`) and estimates
    each that is no larger than `goal`, `initial_balance` and `max_loss`.
    Returns (candidate, estimate) for the highest estimate, the earlier
    candidate winning a tie; the candidate is the host's own object and the
    estimate 0.0 when none fits. Raises ValueError for an empty candidate
    list, TypeError for a candidate that cannot be compared with the amounts,
    and whatever the host call or an estimate raises.
    """
