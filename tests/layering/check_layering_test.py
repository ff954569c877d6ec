#!/usr/bin/env python3
"""scripts/check-layering against a tiny CMake project (fixture/): it passes
on the clean tree and fails on a folder cycle and on an include against the
targets' order planted into a copy. The project is configured once, never
built; the faults only change includes, so its code model stays valid."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CHECK = HERE.parent.parent / "scripts" / "check-layering"
CMAKE = os.environ.get("QEL_CMAKE", "cmake")


class CheckLayeringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="check-layering-")
        cls.tree = Path(cls.scratch.name) / "tree"
        cls.build = Path(cls.scratch.name) / "build"
        shutil.copytree(HERE / "fixture", cls.tree)
        query = cls.build / ".cmake/api/v1/query/codemodel-v2"
        query.parent.mkdir(parents=True)
        query.touch()
        subprocess.run([CMAKE, "-S", cls.tree, "-B", cls.build], check=True, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def check(self, *arguments):
        run = subprocess.run([sys.executable, CHECK, *arguments, self.build], capture_output=True, text=True)
        findings = run.stdout.splitlines()
        return run.returncode, findings, run.stdout + run.stderr

    def plant(self, file, include):
        """Adds an include to a fixture file for the rest of one test."""
        path = self.tree / file
        original = path.read_text()
        path.write_text(original + f'#include "{include}"\n')
        self.addCleanup(path.write_text, original)

    def test_the_clean_tree_holds_its_layers(self):
        status, findings, output = self.check("--all")
        self.assertEqual((status, findings), (0, []), output)
        self.assertIn("layers hold", output)

    def test_a_folder_cycle_fails_with_its_path_and_both_includes(self):
        self.plant("src/feature/parts/part.hpp", "feature/player.hpp")
        status, findings, output = self.check("--all")
        self.assertEqual(status, 1, output)
        self.assertEqual(findings, [
            "check-layering: folder cycle src/feature [fixture_feature] -> src/feature/parts [fixture_feature]"
            " -> src/feature [fixture_feature]: src/feature/player.cpp includes src/feature/parts/part.hpp;"
            " src/feature/parts/part.hpp includes src/feature/player.hpp"], output)

    def test_an_include_against_the_order_fails_with_both_files_and_targets(self):
        self.plant("src/base/clock.hpp", "feature/player.hpp")
        status, findings, output = self.check("--all")
        self.assertEqual(status, 1, output)
        self.assertEqual(findings, [
            "check-layering: src/base/clock.hpp includes src/feature/player.hpp: fixture_base (src/base) does not"
            " link fixture_feature (src/feature), so the include runs against the targets' order"], output)

    def test_a_header_only_folder_belongs_to_the_target_of_its_include_directory(self):
        # codec.hpp sees src/ through the base library its target links, and
        # lies below the include directory only fixture_codec brings itself.
        self.plant("native/codec/include/codec/codec.hpp", "feature/player.hpp")
        status, findings, output = self.check("--all")
        self.assertEqual(status, 1, output)
        self.assertEqual(len(findings), 2, output)
        self.assertIn("folder cycle native/codec/include/codec [fixture_codec] -> src/feature [fixture_feature]",
                      findings[0])
        self.assertIn("fixture_codec (native/codec/include/codec) does not link fixture_feature", findings[1])

    def test_only_the_enforced_folders_fail_the_run(self):
        self.plant("src/base/clock.hpp", "feature/player.hpp")
        status, findings, output = self.check("--enforce", "native")
        self.assertEqual((status, findings), (0, []), output)
        self.assertIn("1 finding(s) outside native, not enforced yet", output)
        status, findings, output = self.check("--enforce", "src/base")
        self.assertEqual((status, len(findings)), (1, 1), output)


if __name__ == "__main__":
    unittest.main()
