"""The host's 1000-run estimate, `Quorvex.Quorvex_Percentage(base_unit,
initial_balance, goal, max_loss, True)`, without the strategy module (which
imports the host's modules and needs a display when it loads).

The estimate is played by the strategy's own native estimate, linked into
`_odds`, drawing from the shared generator of this module's `random` as
`Quorvex_Percentage` draws from its own: the answer and the generator's state
afterwards are that call's. It is one step for other threads and signal
handlers as that call is: every few milliseconds the generator has its state
back and other threads and handlers run, and what they draw or seed is
theirs. Where the strategy module would go on on the interpreter's own
numbers (amounts of other number types, or beyond what doubles hold in
hundredths, a `random` that is not provably the interpreter's own) there is
no estimate here: the package keeps no second copy of the bet model.
"""

import random  # noqa: F401  (the estimate draws from it, found by name in this namespace)

from . import _odds

RUNS = _odds.ESTIMATE_RUNS  # runs of one estimate


def run_start(base_unit, initial_balance, goal, max_loss):
    """A run's start by the strategy's own: (the stake of its first spin,
    whether it plays that spin: a stake above 0 that fits the room the loss
    limit leaves, the goal still ahead)."""
    return _odds._run_start(base_unit, initial_balance, goal, max_loss)


def host_estimate(base_unit, initial_balance, goal, max_loss):
    """`Quorvex_Percentage(base_unit, initial_balance, goal, max_loss, True)`:
    the percentage of RUNS simulated runs that reach the goal, drawn from
    the shared generator, which is left as that call leaves it; None where
    that call would play on the interpreter's own numbers (the generator
    untouched when that is so from the start)."""
    return _odds._host_estimate(base_unit, initial_balance, goal, max_loss, globals())
