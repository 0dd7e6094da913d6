"""How much a "what if" map asks for, worked out before any of its work: the
exact chances (cells times candidates), the time they take and the memory
the map keeps while they run. Beyond the limits below the map is refused,
with the figures and the limit that was passed."""

from . import OddsLimitError
from ._odds import default_threads, exact_chance, exact_chances

# Exact chances one map works out at most. Each keeps about BYTES_PER_CHANCE
# of bookkeeping (its row, its task) while the map runs.
MOST_CHANCES = 200_000
BYTES_PER_CHANCE = 3_000
# Predicted seconds a map may take at most, on all the cores it uses.
MOST_SECONDS = 3_600
# A walk's time per state on one core, with room for a slower machine than
# the one it was measured on (about 0.7 ns for large walks with every figure,
# which the map works out), and the fixed
# cost of one chance (its task, its call, its row).
SECONDS_PER_STATE = 1.2e-9
SECONDS_PER_CHANCE = 50e-6
# Goals and loss limits sampled along each side of the map to predict its
# states (their ends and their middle).
SAMPLES = 3


def cost(beyond, limit):
    """What a cell refused at 0 states will cost: its count of states, or a
    thirtieth of it beyond the limit (it is simulated then)."""
    if not isinstance(beyond, OddsLimitError):
        return 0  # no spin to play: nothing to walk
    return beyond.states if beyond.states <= limit else beyond.states // 30


def states_of(base_unit, balance, cells, limit, threads):
    """The states the exact chance of each (goal, max_loss) of `cells`
    walks: counted, not walked (a thirtieth of the walk's time or less), the
    cells' plans made side by side; settings beyond the limit cost their
    count only."""
    try:
        return [cost(c, limit) for c in
                exact_chances(base_unit, balance, cells, max_states=0, threads=threads)]
    except ValueError:  # a first stake that fits nowhere: each cell on its own
        pass
    counts = []
    for goal, max_loss in cells:
        try:
            exact_chance(base_unit, balance, goal, max_loss, max_states=0, threads=1)
            counts.append(0)
        except OddsLimitError as beyond:
            counts.append(cost(beyond, limit))
        except ValueError:
            counts.append(0)
    return counts


def sampled(values):
    """SAMPLES values spread over `values` with the weights of the trapezoid
    rule, so that their weighted mean stands for the mean over all of them."""
    if len(values) == 1:
        return [(values[0], 1.0)]
    picks = sorted({round(i * (len(values) - 1) / (SAMPLES - 1)) for i in range(SAMPLES)})
    weights = [1.0] * len(picks)
    weights[0] = weights[-1] = 0.5
    total = sum(weights)
    return [(values[i], w / total) for i, w in zip(picks, weights)]


def predicted_states(opts, threads):
    """The states the whole map walks, from the samples."""
    # Without --max-states a cell is worked out exactly as far as its
    # predicted time allows (--max-seconds), else from simulated runs.
    limit = int(opts.max_seconds / SECONDS_PER_STATE) if opts.max_states is None else opts.max_states
    samples = [(g, wg * wl, l) for g, wg in sampled(opts.goals) for l, wl in sampled(opts.losses)]
    cells = [(g, l) for g, _, l in samples]
    mean = 0.0
    for b in opts.base_units:
        counts = states_of(b, opts.balance, cells, limit, threads)
        mean += sum(w * n for (_, w, _), n in zip(samples, counts))
    return mean * len(opts.goals) * len(opts.losses)


def duration(seconds):
    if seconds < 120:
        return f"{seconds:,.0f} s"
    if seconds < 2 * 3600:
        return f"{seconds / 60:,.0f} minutes"
    return f"{seconds / 3600:,.1f} hours"


def too_many(chances, asked):
    """Why `chances` exact chances are too many to keep, or None."""
    if chances > MOST_CHANCES:
        memory = chances * BYTES_PER_CHANCE
        return (f"{asked}, about {memory / 2**30:,.1f} GiB to keep them in; the limit is "
                f"{MOST_CHANCES:,} exact chances: narrow --goal, --max-loss or --base-units")
    return None


def cells_problem(goals, losses):
    """Why the map is refused before its candidates are chosen (they follow
    the amounts of every cell), or None: the cells alone, each with one
    candidate at least."""
    cells = len(goals) * len(losses)
    return too_many(cells, f"the map asks for {cells:,} cells ({len(goals):,} goals x {len(losses):,} "
                           f"loss limits) or more exact chances")


def map_problem(opts):
    """Why the map of these settings is refused before any of its work, or None."""
    chances = len(opts.goals) * len(opts.losses) * len(opts.base_units)
    asked = (f"the map asks for {chances:,} exact chances ({len(opts.goals):,} goals x "
             f"{len(opts.losses):,} loss limits x {len(opts.base_units)} candidates)")
    problem = too_many(chances, asked)
    if problem:
        return problem
    threads = default_threads()
    seconds = (predicted_states(opts, threads) * SECONDS_PER_STATE + chances * SECONDS_PER_CHANCE) / threads
    if seconds > MOST_SECONDS:
        return (f"{asked}, about {duration(seconds)} of work on {threads} cores; the limit is "
                f"{duration(MOST_SECONDS)}: narrow --goal, --max-loss or --base-units, "
                f"or take larger base units")
    return None
