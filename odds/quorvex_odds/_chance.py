"""The exact chance of reaching the goal alone, where that is all that is
shown or compared: the module's own exact_chance where this build has it,
else the chance of the full exact odds (the same bits, more work)."""

from . import _odds

_FAST = getattr(_odds, "exact_chance", None)


def exact_chance(base_unit, initial_balance, goal, max_loss, *, progress=None, max_states=None, threads=None):
    if _FAST is not None:
        return _FAST(base_unit, initial_balance, goal, max_loss, progress=progress, max_states=max_states,
                     threads=threads)
    return _odds.exact_odds(base_unit, initial_balance, goal, max_loss, progress=progress,
                            max_states=max_states).goal_probability
