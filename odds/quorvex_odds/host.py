"""The host's 1000-run estimate, `Quorvex.Quorvex_Percentage(base_unit,
initial_balance, goal, max_loss, True)`, without the strategy module (which
imports the host's modules and needs a display when it loads).

The estimate is played by the strategy's own native play, linked into
`_odds`, from the state of the interpreter's shared generator: taken with
`random.getstate()`, handed back with `random.setstate()`. The answer and the
generator's state afterwards are those of `Quorvex_Percentage`. Settings the
native play does not take (amounts of other number types, or beyond what
doubles hold in hundredths) have no estimate here: the strategy module plays
them on the interpreter's own numbers, and the package keeps no second copy
of the bet model to do so.
"""

import random

from . import _odds

RUNS = 1000  # runs of one estimate


def first_stake(base_unit, initial_balance, goal, max_loss):
    """The stake of a run's first spin, by the strategy's own run start."""
    return _odds._run_start(base_unit, initial_balance, goal, max_loss)[0]


def can_play(base_unit, initial_balance, goal, max_loss):
    """Whether a run with these settings plays at least one spin: a stake
    above 0 that fits the room the loss limit leaves, the goal still ahead."""
    return _odds._run_start(base_unit, initial_balance, goal, max_loss)[1]


def host_estimate(base_unit, initial_balance, goal, max_loss):
    """`Quorvex_Percentage(base_unit, initial_balance, goal, max_loss, True)`:
    the percentage of 1000 simulated runs that reach the goal, drawn from
    the shared generator, which is left as that call leaves it; None, with
    the generator untouched, for settings the native play does not take."""
    version, state, gauss = random.getstate()
    played = _odds._host_estimate(base_unit, initial_balance, goal, max_loss, state)
    if played is None:
        return None
    percentage, after = played
    random.setstate((version, after, gauss))
    return percentage
