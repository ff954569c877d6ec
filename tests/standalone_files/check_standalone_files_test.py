#!/usr/bin/env python3
"""scripts/lib/check-standalone-files against a tiny CMake project (fixture/)
of one unity batch, in a git clone of its own: it passes on the clean tree,
fails on a file that leans on an earlier file's include, and chooses the
changed files, the includers of a changed header and a slice a day that
comes round to every file. Configured once, never built."""

import collections
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECK = HERE.parent.parent / "scripts" / "lib" / "check-standalone-files"
CMAKE = os.environ.get("QEL_CMAKE", "cmake")
COMPILER = os.environ.get("QEL_CXX")


class CheckStandaloneFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="check-standalone-")
        cls.tree = Path(cls.scratch.name) / "tree"
        cls.build = Path(cls.scratch.name) / "build"
        shutil.copytree(HERE / "fixture", cls.tree)
        compiler = [f"-DCMAKE_CXX_COMPILER={COMPILER}"] if COMPILER else []
        subprocess.run([CMAKE, "-S", cls.tree, "-B", cls.build, *compiler], check=True, stdout=subprocess.DEVNULL)
        cls.git("init", "-q")
        cls.commit("the fixture")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def git(cls, *arguments):
        subprocess.run(["git", "-C", cls.tree, "-c", "user.name=fixture", "-c", "user.email=fixture@localhost",
                        *arguments], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def commit(cls, message):
        cls.git("add", "-A")
        cls.git("commit", "-q", "--allow-empty", "-m", message)

    def check(self, *arguments):
        run = subprocess.run([sys.executable, CHECK, *arguments, self.build], capture_output=True, text=True)
        return run.returncode, run.stdout, run.stdout + run.stderr

    def chosen(self, *arguments):
        status, listing, output = self.check("--list", *arguments)
        self.assertEqual(status, 0, output)
        return dict(line.split("\t") for line in listing.splitlines())

    def edit(self, file, old, new):
        """Changes a fixture file, in the tree only, for the rest of one test."""
        path = self.tree / file
        original = path.read_text()
        path.write_text(original.replace(old, new))
        self.addCleanup(path.write_text, original)

    def test_the_clean_tree_passes_and_the_file_opening_the_batch_is_left_to_the_build(self):
        status, _, output = self.check("--all")
        self.assertEqual(status, 0, output)
        self.assertIn("2 of the 2 files", output)
        self.assertEqual(set(self.chosen("--all")), {"src/greeting.cpp", "src/farewell.cpp"})

    def test_a_file_that_leans_on_an_earlier_files_include_fails_with_its_error(self):
        self.edit("src/farewell.cpp", "#include <string>\n", "")
        status, findings, output = self.check("--all")
        self.assertEqual(status, 1, output)
        self.assertIn("check-standalone-files: src/farewell.cpp does not compile on its own (all):", findings)
        self.assertIn("string", findings.split("\n", 1)[1])
        self.assertNotIn("greeting.cpp", findings)

    def test_changed_files_and_the_includers_of_a_changed_header_are_chosen(self):
        # A day whose slice holds neither file, so only the changes choose.
        quiet_day = next(day for day in range(1000) if not self.chosen("--commits", "0", "--day", str(day)))
        self.addCleanup(self.commit, "the farewell as it was")
        self.edit("src/farewell.cpp", "goodbye", "farewell")
        self.commit("a farewell")
        cases = [
            ("0", {}),
            ("1", {"src/farewell.cpp": "changed since HEAD~1"}),
        ]
        for commits, expected in cases:
            with self.subTest(commits=commits):
                self.assertEqual(self.chosen("--commits", commits, "--day", str(quiet_day)), expected)
        self.edit("src/greeting.hpp", "std::string greeting();", "std::string greeting(); // said once")
        self.assertEqual(self.chosen("--commits", "0", "--day", str(quiet_day)),
                         {"src/greeting.cpp": "includes a changed header"})
        # Bounded, a changed file comes before an includer of a changed header.
        self.assertEqual(self.chosen("--commits", "1", "--recent", "1", "--day", str(quiet_day)),
                         {"src/farewell.cpp": "changed since HEAD~1"})

    def test_every_file_comes_round_once_in_as_many_days_as_slices(self):
        slices = 4
        seen = collections.Counter()
        for day in range(1000, 1000 + slices):
            chosen = self.chosen("--commits", "0", "--slices", str(slices), "--day", str(day))
            self.assertTrue(all(reason == f"slice {day % slices} of {slices}" for reason in chosen.values()), chosen)
            seen.update(chosen.keys())
        self.assertEqual(seen, {"src/greeting.cpp": 1, "src/farewell.cpp": 1})


if __name__ == "__main__":
    unittest.main()
