"""Stand-in for imageio.v3 in the Windows leg only: imported, never used."""
