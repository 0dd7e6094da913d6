"""A run in hundredths, the state machine that estimates play their runs on,
moves spin by spin exactly as the plain-Python model moves a run: every state
that the runs of small settings reach, each of its three outcomes, against
the model's stake and result steps and its end tests."""

import pytest

import oracle

probe = pytest.importorskip("_quorvex_probe")

# A number of each score: a miss, a single hit, a double hit.
NUMBER_OF_SCORE = (0, 2, 5)


@pytest.mark.parametrize("settings", [
    (1, 100, 20, 50),          # the host's default
    (5, 100, 20, 50),          # three states
    (2, 100, 20, 50),
    (1, 100.5, 20, 50.3),      # odd hundredths in the balance and the floor
    (0.35, 10.07, 3.3, 4.41),  # stakes and credits of odd hundredths
    (0.07, 3, 1.01, 2.5),      # credits that round: 9 * 0.42 / 6 = 0.63, 18 * 0.42 / 6 = 1.26
    (1, 100, 0.5, 50),         # the goal one hit away
    (True, 10, 5, 7),          # a bool base unit
])
def test_every_spin_of_every_state_moves_as_the_model(settings):
    machine = probe.cents_machine(*settings)
    assert machine is not None
    states, successors = machine
    start = oracle.Run(*settings)
    assert states[0] == (round(start.balance * 100), round(start.balance * 100), 1)
    for (balance, last_balance, level), to in zip(states, successors):
        for score, number in enumerate(NUMBER_OF_SCORE):
            run = oracle.Run(*settings)
            run.balance, run.last_balance, run.level = balance / 100, last_balance / 100, level
            run.bet_amount = round((level * 6) * run.base_unit, 2)
            assert run.may_continue()
            run.stake_step()
            run.result_step(number)
            if run.may_continue():
                assert states[to[score]] == (round(run.balance * 100), round(run.last_balance * 100),
                                             run.level)
            else:
                assert to[score] == ("goal" if run.goal_reached() else "floor")
