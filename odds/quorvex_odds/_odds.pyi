from typing import Callable, Final, Sequence, final

MAX_STATES: Final[int]
MAX_POINTS: Final[int]
ESTIMATE_RUNS: Final[int]

@final
class Odds(tuple[float, float, float, float, float, float, float, float, int, int, int, float]):
    """The exact odds of a run of the strategy: probabilities as fractions, amounts in the currency."""

    n_fields: Final[int]
    n_sequence_fields: Final[int]
    n_unnamed_fields: Final[int]
    __match_args__: Final = (
        "goal_probability",
        "floor_probability",
        "expected_spins",
        "expected_final_balance",
        "estimate_standard_error",
        "probability_error",
        "spins_error",
        "balance_error",
        "states",
        "levels",
        "marks",
        "step",
    )
    @property
    def goal_probability(self) -> float: ...
    @property
    def floor_probability(self) -> float: ...
    @property
    def expected_spins(self) -> float: ...
    @property
    def expected_final_balance(self) -> float: ...
    @property
    def estimate_standard_error(self) -> float: ...
    @property
    def probability_error(self) -> float: ...
    @property
    def spins_error(self) -> float: ...
    @property
    def balance_error(self) -> float: ...
    @property
    def states(self) -> int: ...
    @property
    def levels(self) -> int: ...
    @property
    def marks(self) -> int: ...
    @property
    def step(self) -> float: ...
    @property
    def grid_states(self) -> int: ...
    @property
    def won_probability(self) -> float: ...
    @property
    def lost_probability(self) -> float: ...
    @property
    def table_limit_probability(self) -> float: ...
    @property
    def tied_probability(self) -> float: ...
    @property
    def outcome_error(self) -> float: ...
    @property
    def expected_staked(self) -> float: ...
    @property
    def staked_error(self) -> float: ...
    @property
    def expected_loss(self) -> float: ...
    @property
    def final_balance_sd(self) -> float: ...
    @property
    def spins_sd(self) -> float: ...
    @property
    def corner_limit(self) -> float | None: ...

class OddsLimitError(ValueError):
    """Settings beyond what the exact odds compute within their limits."""

    states: int

def exact_odds(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    *,
    progress: Callable[[int, int], object] | None = None,
    max_states: int | None = None,
    threads: int | None = None,
    corner_limit: float | None = None,
    max_seconds: float | None = None,
) -> Odds: ...
def exact_chance(
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    *,
    progress: Callable[[int, int], object] | None = None,
    max_states: int | None = None,
    threads: int | None = None,
    corner_limit: float | None = None,
    max_seconds: float | None = None,
) -> float: ...
def exact_chances(
    base_unit: float,
    initial_balance: float,
    cells: Sequence[tuple[float, float]],
    *,
    progress: Callable[[int, int], object] | None = None,
    max_states: int | None = None,
    threads: int | None = None,
    corner_limit: float | None = None,
    max_seconds: float | None = None,
) -> list[float | OddsLimitError]: ...
def default_threads() -> int:
    """The threads a long walk shares its work between when `threads` is None: the
    processors this process may run on (os.sched_getaffinity where the system has it,
    else os.cpu_count()), read at the first use, narrowed by QUORVEX_ODDS_THREADS where
    it names fewer."""
    ...
def _run_start(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> tuple[float, bool]: ...
def _host_estimate(
    base_unit: float, initial_balance: float, goal: float, max_loss: float, globals: dict[str, object]
) -> float | None: ...
