"""The host's 1000-run estimate, `Quorvex.Quorvex_Percentage(base_unit,
initial_balance, goal, max_loss, True)`, without the strategy module (which
imports the host's modules and needs a display when it loads).

The estimate is played by the strategy's own native play, linked into
`_odds`, from the state of the interpreter's shared generator: taken with
`random.getstate()`, handed back with `random.setstate()`. The answer and the
generator's state afterwards are those of `Quorvex_Percentage`. Where the
native play does not take the settings, the runs are played here, spin by
spin with `random.randint(0, 36)` on the interpreter's numbers: the bet model
the strategy's generic path plays, with the same answer and the same draws.
"""

import random

from . import _odds

RUNS = 1000  # runs of one estimate
# The six corners' numbers; 5, 17 and 20 lie in two corners each.
WINNING_NUMBERS = frozenset([2, 3, 5, 6, 4, 7, 8, 14, 15, 18, 16, 17, 19, 20, 21, 23, 24, 31, 32, 34, 35])
TWICE_COVERED = frozenset([5, 17, 20])


class Run:
    """One run of the strategy on the interpreter's numbers, step by step as
    the strategy plays it."""

    def __init__(self, base_unit, initial_balance, goal, max_loss):
        self.base_unit = base_unit
        self.initial_balance = round(initial_balance, 2)
        self.balance = self.initial_balance
        self.last_balance = self.initial_balance
        self.max_loss = round(max_loss, 2)
        self.goal = round(goal, 2)
        self.level = 1
        self.bet_amount = round(6 * base_unit, 2)

    def may_continue(self):
        return (self.balance >= (self.initial_balance - self.max_loss) + self.bet_amount
                and self.balance < self.initial_balance + self.goal)

    def spin(self, result):
        self.balance = round(self.balance - round(self.bet_amount, 2), 2)
        if result in WINNING_NUMBERS:
            times = 18 if result in TWICE_COVERED else 9
            self.balance = round(self.balance + round(times * self.bet_amount / 6, 2), 2)
            if self.balance >= round(self.last_balance, 2):
                self.last_balance = round(self.balance, 2)
                self.level = 1
            else:
                self.level = self.level + 1
        self.bet_amount = round((self.level * 6) * self.base_unit, 2)

    def goal_reached(self):
        return self.balance >= self.initial_balance + self.goal


def first_stake(base_unit):
    """The stake of a run's first spin."""
    return round(6 * base_unit, 2)


def can_play(base_unit, initial_balance, goal, max_loss):
    """Whether a run with these settings plays at least one spin: a stake
    above 0 that fits the room the loss limit leaves."""
    return first_stake(base_unit) > 0 and Run(base_unit, initial_balance, goal, max_loss).may_continue()


def generic_estimate(base_unit, initial_balance, goal, max_loss):
    """The estimate played spin by spin on the interpreter's numbers."""
    if not first_stake(base_unit) > 0:
        raise ValueError(f"base_unit {base_unit!r} gives a stake of {first_stake(base_unit)!r} per spin; a run needs a stake above 0")
    reached = 0
    for _ in range(RUNS):
        run = Run(base_unit, initial_balance, goal, max_loss)
        while run.may_continue():
            run.spin(random.randint(0, 36))
        reached += run.goal_reached()
    return round((reached * 100) / RUNS, 2)


def host_estimate(base_unit, initial_balance, goal, max_loss):
    """`Quorvex_Percentage(base_unit, initial_balance, goal, max_loss, True)`:
    the percentage of 1000 simulated runs that reach the goal, drawn from
    the shared generator, which is left as that call leaves it."""
    version, state, gauss = random.getstate()
    played = _odds._host_estimate(base_unit, initial_balance, goal, max_loss, state)
    if played is None:
        return generic_estimate(base_unit, initial_balance, goal, max_loss)
    percentage, after = played
    random.setstate((version, after, gauss))
    return percentage
