#!/usr/bin/env python3
"""Tests of the chip report's stack bounds (scripts/chip_report.py) on small call graphs: the
deepest path, the context a switch saves, interrupts off, recursion, calls through pointers and
the calls set aside. Run by `make test` (ctest: chip_report_test)."""

import importlib.util
import os
import unittest

_spec = importlib.util.spec_from_file_location(
    "chip_report", os.path.join(os.path.dirname(os.path.abspath(__file__)), "chip_report.py"))
chip_report = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(chip_report)

INTEGER = chip_report.CONTEXT_FRAME_INTEGER
FLOAT = chip_report.CONTEXT_FRAME
INDIRECT = chip_report.INDIRECT


def graph_of(functions, obj="a.o", taken=(), floating_point=()):
    """functions: {name: (frame, [callee, ...])}, all in one object file of module "m"; `taken`
    are the functions whose address that file takes."""
    graph = chip_report.CallGraph()
    for name, (frame, callees) in functions.items():
        fn = chip_report.Function(name, name, frame, "static", "m", obj)
        fn.callees = set(callees)
        graph.functions[name] = fn
    graph.module_objects["m"] = [obj]
    graph.taken_in[obj] = set(taken)
    graph.floating_point = set(floating_point)
    return graph


def bound(graph, entry="entry", rules=None, cut=frozenset()):
    depth, path, notes = chip_report.bound_thread(graph, [entry], ["m"], rules or chip_report.Rules(),
                                                  set(), cut)
    return depth, [name for name, _ in path], notes


class StackBoundTest(unittest.TestCase):
    def test_deepest_path_plus_the_integer_context(self):
        graph = graph_of({"entry": (16, ["a", "b"]), "a": (32, ["leaf"]), "b": (8, []),
                          "leaf": (24, ["memcpy"])})
        depth, path, notes = bound(graph)
        self.assertEqual(depth, 16 + 32 + 24 + INTEGER)
        self.assertEqual(path, ["entry", "a", "leaf"])
        self.assertEqual(notes.platform, {"memcpy"})  # named, not counted

    def test_floating_point_code_anywhere_reachable_saves_the_full_context(self):
        functions = {"entry": (16, ["a", "b"]), "a": (32, []), "b": (8, ["f"]), "f": (8, [])}
        self.assertEqual(bound(graph_of(functions, floating_point=["f"]))[0], 16 + 32 + FLOAT)
        # Set aside, the floating-point code no longer counts.
        self.assertEqual(bound(graph_of(functions, floating_point=["f"]), cut={"f"})[0],
                         16 + 32 + INTEGER)

    def test_no_context_below_a_function_that_disables_interrupts(self):
        graph = graph_of({"entry": (16, ["crash"]), "crash": (40, ["report"]),
                          "report": (100, [])})
        rules = chip_report.Rules()
        rules.quiet.add("crash")
        self.assertEqual(bound(graph, rules=rules)[0], 16 + 40 + 100)
        graph.functions["report"].frame = 20  # the context at crash's entry is then deeper
        self.assertEqual(bound(graph, rules=rules)[0], 16 + 40 + INTEGER)

    def test_recursion_is_counted_once_and_named(self):
        graph = graph_of({"entry": (16, ["walk"]), "walk": (48, ["walk", "leaf"]),
                          "leaf": (8, [])})
        depth, _, notes = bound(graph)
        self.assertEqual(depth, 16 + 48 + 8 + INTEGER)
        self.assertEqual(notes.recursion, {"walk"})

    def test_calls_through_pointers(self):
        functions = {"entry": (16, [INDIRECT]), "handler": (300, []), "other": (500, [])}
        # Reaching the functions whose address the caller's file takes.
        self.assertEqual(bound(graph_of(functions, taken=["handler"]))[0], 16 + 300 + INTEGER)
        # None: named as unbounded.
        depth, _, notes = bound(graph_of(functions))
        self.assertEqual(depth, 16 + INTEGER)
        self.assertEqual(notes.indirect, {"entry"})

    def test_a_call_set_aside_between_two_functions_only(self):
        graph = graph_of({"entry": (16, ["body", "log"]), "body": (8, ["log"]),
                          "log": (200, [])})
        self.assertEqual(bound(graph, cut={("body", "log")})[0], 16 + 200 + INTEGER)
        self.assertEqual(bound(graph, cut={"log"})[0], 16 + 8 + INTEGER)


if __name__ == "__main__":
    unittest.main()
