"""Measured figures: shown as the tests run, and kept in $FREEPORT_FIGURES for
the summary at the end of a test run."""

import os
import sys


def figure(text):
    print(f"\n  {text}", file=sys.stderr)
    path = os.environ.get("FREEPORT_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(text + "\n")
