#!/usr/bin/env python3
"""The coroutine-shape checker against its fixture: every line marked "expect: <shape>" is reported with
that shape, and nothing else is; the command line exits 1 on findings and 0 on a clean file."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import check_coroutine_shapes as checker  # noqa: E402

FIXTURE = os.path.join(HERE, "coroutine_shapes", "shapes.cpp")
SHAPES = {
    "lambda": checker.LAMBDA_IN_AWAIT,
    "conditional": checker.TWO_AWAITS_IN_CONDITIONAL,
    "range-for": checker.RANGE_FOR_OVER_AWAIT,
    "guarded-return": checker.RETURN_IN_GUARDED_LOOP,
}


def expected(path):
    out = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if "// expect: " in line:
                out.add((number, SHAPES[line.split("// expect: ")[1].strip()]))
    return out


class Checker(unittest.TestCase):
    def test_reports_exactly_the_marked_lines(self):
        want = expected(FIXTURE)
        self.assertEqual(len(want), 9)
        self.assertEqual(set(checker.check_file(FIXTURE)), want)

    def test_exit_status_and_output(self):
        script = os.path.join(os.path.dirname(HERE), "check_coroutine_shapes.py")
        found = subprocess.run([sys.executable, script, FIXTURE], capture_output=True, text=True)
        self.assertEqual(found.returncode, 1)
        self.assertIn(f"{FIXTURE}:4: {checker.LAMBDA_IN_AWAIT}", found.stdout.splitlines())
        with tempfile.TemporaryDirectory() as root:
            clean = os.path.join(root, "clean.cpp")
            with open(clean, "w", encoding="utf-8") as f:
                f.write("asio::awaitable<void> f() {\n    auto x = co_await g();\n    co_return;\n}\n")
            ok = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
            self.assertEqual((ok.returncode, ok.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
