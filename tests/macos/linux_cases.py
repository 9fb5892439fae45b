#!/usr/bin/env python3
"""Runs a module of the Linux end-to-end cases (tests/linux) against the
macOS system compiled here over the libproc stand-in (FREEPORT_STAGE names
its tree), leaving out the cases that are Linux's alone, each with why.

linux_cases.py MODULE"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "linux"))

# What macOS has no counterpart of, or where the port says it is not there
# yet (doc/darwin.md): these cases test Linux's own behaviour.
LINUX_ONLY = {
    "test_command.BrokenLooks.test_another_namespaces_proc_is_status_3":
        "PID namespaces and a /proc of another",
    "test_command.Truth.test_a_holder_outside_our_pid_namespace_is_never_free":
        "PID namespaces (still not called free on macOS: the bind probe holds)",
    "test_rules.Rules.test_a_list_shows_what_it_cannot_see_without_a_verdict":
        "the socket tables list sockets whose holder cannot be seen; libproc does not",
    "test_truth.Truth.test_proc_of_another_pid_namespace_is_refused": "PID namespaces",
    "test_truth.Truth.test_listing_out_of_descriptors_is_a_failure_not_nobody":
        "the Linux listing's descriptor limit",
    "test_truth.Truth.test_owner_whose_main_thread_has_ended":
        "Linux's thread groups outliving their leader",
    "test_truth.Truth.test_owner_of_another_user":
        "the socket tables name another user's socket to the interactive run's "
        "listing; libproc shows none",
}


def cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from cases(test)
        else:
            yield test


def main():
    module = sys.argv[1]
    loaded = unittest.defaultTestLoader.loadTestsFromName(module)
    kept = unittest.TestSuite()
    for test in cases(loaded):
        why = LINUX_ONLY.get(test.id())
        if why:
            print(f"left out: {test.id()}: {why}")
        else:
            kept.addTest(test)
    if kept.countTestCases() == 0:
        print("no case left to run", file=sys.stderr)
        return 1
    result = unittest.TextTestRunner(verbosity=2).run(kept)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
