# Fixtures of the plug-in scenarios: a private sandbox per test, swept when it ends.
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402


@pytest.fixture
def scenario():
    """A sandbox directory with scenario.host(*operations) to run the test host once in it;
    a sanitizer report of that run fails the test."""
    s = harness.Scenario()
    try:
        yield s
        problems = s.sweep()
        assert not problems, "\n".join(problems)
    finally:
        s.close()
