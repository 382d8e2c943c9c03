#!/usr/bin/env python3
"""check_format.py names the files that drift and only those, --fix mends
them, and another clang-format version is refused."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_format.py")


def run(*args):
    return subprocess.run([sys.executable, CHECK] + list(args),
                          capture_output=True, text=True)


class CheckFormatTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copy(os.path.join(HERE, "..", ".clang-format"), self.root)
        files = {
            "clean.cc": "int Add(int a, int b) { return a + b; }\n",
            "sub/drift.h": "int  Twice(int a) {return 2*a;}\n",
            "notes.txt": "int  not   C++\n",
        }
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, name)),
                        exist_ok=True)
            with open(os.path.join(self.root, name), "w") as f:
                f.write(text)
        subprocess.run(["git", "init", "-q", self.root], check=True)
        subprocess.run(["git", "-C", self.root, "add", "."], check=True)

    def test_names_the_drifting_file_and_fix_mends_it(self):
        result = run(self.root)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("sub/drift.h differs", result.stdout)
        self.assertNotIn("clean.cc", result.stdout)
        self.assertNotIn("notes.txt", result.stdout)

        self.assertEqual(run("--fix", self.root).returncode, 0)
        result = run(self.root)
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(os.path.join(self.root, "sub/drift.h")) as f:
            self.assertEqual(f.read(), "int Twice(int a) { return 2 * a; }\n")

    def test_refuses_another_version(self):
        fake = os.path.join(self.root, "clang-format")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'Debian clang-format version 16.0.6'\n")
        os.chmod(fake, 0o755)
        result = run("--clang-format", fake, self.root)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is not clang-format 14", result.stdout)


if __name__ == "__main__":
    unittest.main()
