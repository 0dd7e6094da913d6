"""The command's settings: made once from its arguments, after every check
(command.parse_args), and never changed after."""

from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True, kw_only=True)
class Settings:
    """What one run of the command works out and writes. Amounts are as
    the host would pass them (an int where written as one); the paths are
    None where their option is not given (the chart: --no-chart)."""

    balance: int | float
    goals: tuple[int | float, ...]
    losses: tuple[int | float, ...]
    base_units: tuple[int | float, ...] = ()   # the candidates, in the host's order
    candidates_are: str = ""                   # how they were chosen, in words
    currency: str = "EUR"
    seed: int = 0                              # of the host's estimates
    searches: int = 0                          # host searches to simulate
    simulate_searches: bool = False            # however long they take
    chart: Path | None = None
    json: Path | None = None
    csv: Path | None = None
    html: Path | None = None
    corner_limit: int | float | None = None    # the table's largest stake on one corner
    spin_seconds: int | float | None = None
    max_states: int | None = None
    max_seconds: int | float | None = None

    @property
    def is_map(self):
        """Several goals or loss limits: a "what if" map, a cell per pair."""
        return len(self.goals) > 1 or len(self.losses) > 1

    @property
    def goal(self):
        """The goal of a single table (the first of a map's)."""
        return self.goals[0]

    @property
    def max_loss(self):
        """The loss limit of a single table (the first of a map's)."""
        return self.losses[0]
