"""Main module for pelk_privacy."""
