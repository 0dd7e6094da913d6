"""Stand-in for the host's Percentages module: the plug-in only imports it."""
