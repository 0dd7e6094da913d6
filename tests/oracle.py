"""The strategy's bet model in plain Python: the reference the native module is
checked against. Short on purpose, so that it is obviously right."""

import random

CORNERS = [2, 4, 14, 16, 20, 31]
WINNING_NUMBERS = [2, 3, 5, 6, 4, 7, 8, 14, 15, 18, 16, 17, 19, 20, 21, 23, 24, 31, 32, 34, 35]


class Run:
    def __init__(self, base_unit, initial_balance, goal, max_loss):
        self.base_unit = base_unit
        self.initial_balance = round(initial_balance, 2)
        self.balance = self.initial_balance
        self.last_balance = self.initial_balance
        self.max_loss = round(max_loss, 2)
        self.goal = round(goal, 2)
        self.level = 1
        self.bet_amount = round(6 * base_unit, 2)
        if self.bet_amount <= 0:
            raise ValueError(f"base_unit {base_unit!r} gives a stake of {self.bet_amount!r} per spin")

    def may_continue(self):
        return (self.balance >= (self.initial_balance - self.max_loss) + self.bet_amount
                and self.balance < self.initial_balance + self.goal)

    def stake_step(self):
        self.balance = self.balance - round(self.bet_amount, 2)
        self.balance = round(self.balance, 2)

    def result_step(self, result):
        if result in WINNING_NUMBERS:
            if result == 5 or result == 17 or result == 20:
                self.balance = self.balance + round(18 * self.bet_amount / 6, 2)
            else:
                self.balance = self.balance + round(9 * self.bet_amount / 6, 2)
            self.balance = round(self.balance, 2)
            if self.balance >= round(self.last_balance, 2):
                self.last_balance = round(self.balance, 2)
                self.level = 1
            else:
                self.level = self.level + 1
        self.bet_amount = round((self.level * 6) * self.base_unit, 2)

    def goal_reached(self):
        return self.balance >= self.initial_balance + self.goal


def simulator(base_unit, initial_balance, goal, max_loss, draw=None):
    """One simulated run; `draw()` gives each spin (random.randint(0, 36) by default)."""
    draw = draw or (lambda: random.randint(0, 36))
    run = Run(base_unit, initial_balance, goal, max_loss)
    while run.may_continue():
        run.stake_step()
        run.result_step(draw())
    return "yes" if run.goal_reached() else "no"


def percentage(base_unit, initial_balance, goal, max_loss):
    result = 0
    for _ in range(1000):
        result += simulator(base_unit, initial_balance, goal, max_loss) == "yes"
    return round((result * 100) / 1000, 2)


def trace(base_unit, initial_balance, spins, goal=10**9, max_loss=10**9):
    """(balance, level, bet_amount, last_balance) after each of `spins`."""
    run = Run(base_unit, initial_balance, goal, max_loss)
    states = []
    for s in spins:
        run.stake_step()
        run.result_step(s)
        states.append((run.balance, run.level, run.bet_amount, run.last_balance))
    return states
