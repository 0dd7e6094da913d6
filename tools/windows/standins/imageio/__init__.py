"""Stand-in for imageio in the Windows leg only (the real one imports numpy,
which does not load under Wine 8). The strategy module only imports
imageio.v3."""

__version__ = "0+windows-leg-stand-in"
