"""The offline functions in plain Python, as fast as plain Python plays them:
the peer the native module is measured against.

Module-level look-ups as a host module written in Python has them
(`random.randint`, `round`, `Quorvex_Simulator` found in the globals at each
call), the answers and the generator's use exactly the strategy's. Beyond a
word-for-word transcription it drops only what cannot change a value: the
rounding of an amount that was just rounded (round(x, 2) of a result of
round(_, 2) gives it back, an int included), and working out a level's stake
and credits again when the level did not change.
"""

import random

WINNING_NUMBERS = frozenset([2, 3, 5, 6, 4, 7, 8, 14, 15, 18, 16, 17, 19, 20, 21, 23, 24, 31, 32, 34, 35])
DOUBLE_NUMBERS = frozenset([5, 17, 20])


def Quorvex_Simulator(base_unit, initial_balance, goal, max_loss):
    initial_balance = round(initial_balance, 2)
    balance = last_balance = initial_balance
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    level = 1
    bet_amount = round(6 * base_unit, 2)
    if bet_amount <= 0:
        raise ValueError(f"base_unit {base_unit!r} gives a stake of {bet_amount!r} per spin")
    single = round(9 * bet_amount / 6, 2)
    double = round(18 * bet_amount / 6, 2)
    floor = initial_balance - max_loss
    target = initial_balance + goal
    while balance >= floor + bet_amount and balance < target:
        balance = round(balance - bet_amount, 2)
        result = random.randint(0, 36)
        if result in WINNING_NUMBERS:
            balance = round(balance + (double if result in DOUBLE_NUMBERS else single), 2)
            if balance >= last_balance:
                last_balance = balance
                level = 1
            else:
                level += 1
            bet_amount = round((level * 6) * base_unit, 2)
            single = round(9 * bet_amount / 6, 2)
            double = round(18 * bet_amount / 6, 2)
    return "yes" if balance >= target else "no"


def Quorvex_Percentage(base_unit, initial_balance, goal, max_loss, already_checked):
    if not already_checked:
        print("Please wait while calculating the probability ...")
    result = 0
    for _ in range(1000):
        if Quorvex_Simulator(base_unit, initial_balance, goal, max_loss) == "yes":
            result += 1
    return round((result * 100) / 1000, 2)


def Quorvex_Optimal_Base_Unit(base_units, initial_balance, goal, max_loss):
    """The search over the host's candidates (passed in: the host call is the
    same for both sides and not what is measured)."""
    percentages = []
    for base_unit in base_units:
        if base_unit <= goal and base_unit <= initial_balance and base_unit <= max_loss:
            percentages.append(Quorvex_Percentage(base_unit, initial_balance, goal, max_loss, True))
        else:
            percentages.append(0.0)
    best = max(percentages)
    return base_units[percentages.index(best)], best
