"""Package for custom faker provider.

This package contains custom faker providers for generating fake data.
"""
