"""Local stand-in for the core component library."""
