"""Stand-in for numpy in the Windows leg only: under Wine 8 numpy's Windows
wheel does not load (it calls a C run-time function Wine lacks). The strategy
module only imports numpy; nothing here computes with it."""

__version__ = "0+windows-leg-stand-in"


class ndarray:
    """Never made: here so that `isinstance(x, numpy.ndarray)` checks (as the
    test tools make once numpy is imported) answer no."""
