#!/usr/bin/env python3
"""Tests of tools/check_layering.py on small trees made at test time."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check_layering.py")


class LayeringTest(unittest.TestCase):
    def run_check(self, files, manifest):
        """Writes FILES under a new root, then checks MANIFEST (lines with
        "{root}" for the root); returns (exit code, stderr)."""
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            manifest_path = os.path.join(root, "manifest.txt")
            with open(manifest_path, "w") as f:
                f.write("\n".join(manifest).replace("{root}", root) + "\n")
            result = subprocess.run(
                [sys.executable, SCRIPT, "--root", root, "--manifest",
                 manifest_path], capture_output=True, text=True)
            return result.returncode, result.stderr

    # base/ (one library, with a sub-folder library base/test), url/ over
    # base, crypto/ over base, and a test of url.
    FILES = {
        "base/strings/util.h": "",
        "base/files/path.cc": '#include "base/strings/util.h"\n',
        "base/test/helper.h": "",
        "url/gurl.h": '#include "base/strings/util.h"\n',
        "url/gurl.cc": '#include "url/gurl.h"\n#include <vector>\n'
                       '#include "gtest/gtest.h"\n',
        "crypto/hash.h": "",
        "crypto/hash.cc": '#include "base/files/path.h"\n',
        "url/gurl_unittest.cc": '#include "url/gurl.h"\n'
                                '#include "base/strings/util.h"\n'
                                '#include "base/test/helper.h"\n',
    }

    def manifest(self, url_deps="public\tbase", extra=()):
        return [
            "target\tlibrary\tbase\tbase",
            "source\t{root}/base/files/path.cc",
            "target\tlibrary\tnorv_test_main\tbase/test",
            "target\tlibrary\tcrypto\tcrypto",
            "source\t{root}/crypto/hash.cc",
            "public\tbase",
            "target\tlibrary\turl\turl",
            "source\t{root}/url/gurl.h",
            "source\t{root}/url/gurl.cc",
            url_deps,
            "target\texecutable\turl_unittests\turl",
            "source\t{root}/url/gurl_unittest.cc",
            "private\turl",
            "private\tnorv_test_main",
            *extra,
        ]

    def test_declared_and_public_transitive_dependencies_pass(self):
        # The test names only url; base comes through url's public DEPS.
        code, err = self.run_check(self.FILES, self.manifest())
        self.assertEqual(code, 0, err)

    def test_missing_dependency_names_library_header_and_fix(self):
        files = dict(self.FILES)
        files["url/gurl.cc"] = '#include "crypto/hash.h"\n'
        code, err = self.run_check(files, self.manifest())
        self.assertEqual(code, 1)
        self.assertIn("library 'url' (url/gurl.cc) includes \"crypto/hash.h\""
                      " of library 'crypto', which it does not link: add "
                      "crypto to the DEPS of 'url'", err)

    def test_private_dependencies_do_not_pass_on(self):
        # url links base only privately: its test must name base itself.
        code, err = self.run_check(self.FILES,
                                   self.manifest(url_deps="private\tbase"))
        self.assertEqual(code, 1)
        self.assertIn("executable 'url_unittests' (url/gurl_unittest.cc) "
                      "includes \"base/strings/util.h\"", err)

    def test_sub_folder_library_is_its_own_node(self):
        files = dict(self.FILES)
        files["base/files/path.cc"] = '#include "base/test/helper.h"\n'
        code, err = self.run_check(files, self.manifest())
        self.assertEqual(code, 1)
        self.assertIn("of library 'norv_test_main'", err)

    def test_cycle_is_reported(self):
        code, err = self.run_check(
            self.FILES,
            self.manifest(extra=["target\tlibrary\tb\tb", "private\tc",
                                 "target\tlibrary\tc\tc", "public\tb"]))
        self.assertEqual(code, 1)
        self.assertIn("libraries depend on each other: b -> c -> b", err)


if __name__ == "__main__":
    unittest.main()
