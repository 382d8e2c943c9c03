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
    # The fixture's order: base (1) under url and crypto (2), and svc (3)
    # over all; app ships subsystems 1 to 3.
    ORDER = """
NEEDS = {1: (), 2: (1,), 3: (1, 2), 4: (1,)}
WIRED_LATER = {}
LAYERS = {"base": 1, "url": 2, "crypto": 2, "svc": 3, "b": 3, "c": 3,
          "placeholder": 3}
PROGRAMS = {"app": (1, 2, 3), "app2": (1, 2, 3)}
EXCEPTIONS = {}
"""

    def run_check(self, files, manifest, depfile=None, order=ORDER):
        """Writes FILES under a new root, then checks MANIFEST (lines with
        "{root}" for the root) in ORDER; returns (exit code, stderr). With
        DEPFILE (a list), adds to it the depfile's lines, root-relative."""
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            manifest_path = os.path.join(root, "manifest.txt")
            with open(manifest_path, "w") as f:
                f.write("\n".join(manifest).replace("{root}", root) + "\n")
            order_path = os.path.join(root, "order.py")
            with open(order_path, "w") as f:
                f.write(order)
            stamp = os.path.join(root, "stamp")
            result = subprocess.run(
                [sys.executable, SCRIPT, "--root", root, "--manifest",
                 manifest_path, "--order", order_path, "--stamp", stamp,
                 "--depfile", stamp + ".d"],
                capture_output=True, text=True)
            if depfile is not None:
                with open(stamp + ".d") as f:
                    depfile.extend(line.strip(" \\\n").replace(root, "")
                                   for line in f)
            return result.returncode, result.stderr

    # base/ (one library, with a sub-folder library base/test), url/ over
    # base, crypto/ over base, and a test of url. svc/ holds three
    # libraries: svc_history, svc_core over it, and the test-only
    # svc_test_support; a test of svc_core and a shipped program over it.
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
        "svc/history.h": '#include "base/strings/util.h"\n',
        "svc/history.cc": '#include "svc/history.h"\n',
        # Nobody lists core.h: it belongs to the library of core.cc.
        "svc/core.h": '#include "svc/history.h"\n',
        "svc/core.cc": '#include "svc/core.h"\n',
        "svc/shared.h": "",
        "svc/test_config.h": "",
        "svc/test_config.cc": '#include "svc/test_config.h"\n'
                              '#include "svc/core.h"\n',
        "svc/core_unittest.cc": '#include "svc/core.h"\n'
                                '#include "svc/history.h"\n'
                                '#include "svc/test_config.h"\n'
                                '#include "svc/test_fixture.h"\n',
        "svc/test_fixture.h": "",
        "app/main.cc": '#include "svc/core.h"\n',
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
            "implicit\tnorv_test_main",
            "target\tlibrary\tsvc_history\tsvc",
            "source\t{root}/svc/history.cc",
            "source\t{root}/svc/history.h",
            "public\tbase",
            "target\tlibrary\tsvc_core\tsvc",
            "source\t{root}/svc/core.cc",
            "public\tsvc_history",
            "target\tlibrary\tsvc_test_support\tsvc",
            "source\t{root}/svc/test_config.cc",
            "source\t{root}/svc/test_config.h",
            "public\tsvc_core",
            "target\texecutable\tsvc_unittests\tsvc",
            "source\t{root}/svc/core_unittest.cc",
            "source\t{root}/svc/test_fixture.h",
            "private\tsvc_test_support",
            "implicit\tnorv_test_main",
            "target\tprogram\tapp\tapp",
            "source\t{root}/app/main.cc",
            "private\tsvc_core",
            *extra,
        ]

    def test_declared_and_public_transitive_dependencies_pass(self):
        # The tests name one library each; the rest comes through public
        # DEPS, and a test includes its own library's headers.
        depfile = []
        code, err = self.run_check(self.FILES, self.manifest(), depfile)
        self.assertEqual(code, 0, err)
        # The build reruns the check when a header beside a source changes,
        # though no target lists it.
        self.assertEqual(depfile[0], "/stamp:")
        self.assertIn("/svc/core.h", depfile)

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
        files["base/i18n/icu.h"] = ""
        files["base/files/path.cc"] = '#include "base/i18n/icu.h"\n'
        code, err = self.run_check(files, self.manifest(
            extra=["target\tlibrary\tbase_i18n\tbase/i18n"]))
        self.assertEqual(code, 1)
        self.assertIn("of library 'base_i18n'", err)

    def test_cycle_is_reported(self):
        code, err = self.run_check(
            self.FILES,
            self.manifest(extra=["target\tlibrary\tb\tb", "private\tc",
                                 "target\tlibrary\tc\tc", "public\tb"]))
        self.assertEqual(code, 1)
        self.assertIn("libraries depend on each other: b -> c -> b", err)

    def test_refusals_within_one_folder(self):
        # (file, its new text, the refusal)
        cases = [
            # A header belongs to the library that lists it, not to every
            # library of its folder.
            ("svc/history.cc", '#include "svc/core.h"\n',
             "library 'svc_history' (svc/history.cc) includes \"svc/core.h\""
             " of library 'svc_core', which it does not link: add svc_core "
             "to the DEPS of 'svc_history' (svc/CMakeLists.txt)"),
            # Shipped code never includes test support, linked or not.
            ("svc/core.cc", '#include "svc/core.h"\n'
                            '#include "svc/test_config.h"\n',
             "library 'svc_core' (svc/core.cc) includes "
             "\"svc/test_config.h\" of test code 'svc_test_support': code "
             "that ships must not use test support"),
            ("app/main.cc", '#include "svc/core.h"\n'
                            '#include "svc/test_fixture.h"\n',
             "program 'app' (app/main.cc) includes \"svc/test_fixture.h\" of "
             "test code 'svc_unittests'"),
            # A header nobody lists, with no .cc beside it, in a folder of
            # several libraries.
            ("svc/core.cc", '#include "svc/core.h"\n#include "svc/shared.h"\n',
             "library 'svc_core' (svc/core.cc) includes \"svc/shared.h\", "
             "which no target lists and whose folder holds the libraries "
             "'svc_history' or 'svc_core' or 'svc_test_support': list it in "
             "the SOURCES of the one it belongs to"),
            # A file of a test executable is no other target's.
            ("url/gurl_unittest.cc", '#include "url/gurl.h"\n'
                                     '#include "svc/test_fixture.h"\n',
             "executable 'url_unittests' (url/gurl_unittest.cc) includes "
             "\"svc/test_fixture.h\", a file of 'svc_unittests' only"),
            # The header beside a .cc is read as part of its target.
            ("svc/core.h", '#include "crypto/hash.h"\n',
             "library 'svc_core' (svc/core.h) includes \"crypto/hash.h\" of "
             "library 'crypto'"),
        ]
        for path, text, refusal in cases:
            with self.subTest(path=path, refusal=refusal[:40]):
                files = dict(self.FILES)
                files[path] = text
                code, err = self.run_check(files, self.manifest())
                self.assertEqual(code, 1)
                self.assertIn(refusal, err)

    def test_dependency_nothing_includes_is_reported(self):
        manifest = self.manifest(extra=["public\tcrypto"])  # app's
        code, err = self.run_check(self.FILES, manifest)
        self.assertEqual(code, 1)
        self.assertIn("program 'app' declares the dependency 'crypto', which "
                      "none of its files includes: remove it from its DEPS "
                      "(app/CMakeLists.txt)", err)
        # Through its header beside the .cc, svc_core includes history.h;
        # a dependency a helper adds, or on a library without sources yet,
        # is never reported.
        code, err = self.run_check(self.FILES, self.manifest(extra=[
            "target\tlibrary\tplaceholder\tplaceholder",
            "target\tprogram\tapp2\tapp",
            "source\t{root}/app/main.cc",
            "private\tsvc_core",
            "private\tplaceholder",
            "implicit\tcrypto"]))
        self.assertEqual(code, 0, err)

    def test_generated_header_belongs_to_its_folders_libraries(self):
        files = dict(self.FILES)
        files["app/main.cc"] = ('#include "svc/core.h"\n'
                                '#include "svc/messages.pb.h"\n')
        code, err = self.run_check(files, self.manifest())
        self.assertEqual(code, 0, err)
        files["url/gurl.cc"] = '#include "svc/messages.pb.h"\n'
        code, err = self.run_check(files, self.manifest())
        self.assertEqual(code, 1)
        self.assertIn("includes \"svc/messages.pb.h\" of library "
                      "'svc_history' or 'svc_core' or 'svc_test_support', "
                      "which it does not link", err)

    def test_dependencies_go_down_the_order(self):
        # (what changes, the refusal)
        cases = [
            # url (2) reaching up into svc (3).
            ({"url/gurl.cc": '#include "svc/core.h"\n'},
             self.ORDER, "public\tsvc_core",
             "library 'url' (subsystem 2) uses 'svc_core' of subsystem 3, "
             "but may use only subsystems [1, 2] (url/CMakeLists.txt)"),
            # Nor sideways into a subsystem it does not need: url moved to
            # 4, which needs only 1, reaching crypto (2).
            ({"url/gurl.cc": '#include "crypto/hash.h"\n'},
             self.ORDER.replace('"url": 2', '"url": 4'), "public\tcrypto",
             "library 'url' (subsystem 4) uses 'crypto' of subsystem 2, but "
             "may use only subsystems [1, 4]"),
            # A library in a folder of no subsystem.
            ({}, self.ORDER.replace('"crypto": 2, ', ""), "public\tbase",
             "library 'crypto' (crypto/CMakeLists.txt) stands in no "
             "subsystem"),
            # A program uses only its deliverable's subsystems.
            ({}, self.ORDER.replace('"app": (1, 2, 3)', '"app": (1, 2)'),
             "public\tbase",
             "program 'app' uses 'svc_core' of subsystem 3, but may use "
             "only subsystems [1, 2]"),
            ({}, self.ORDER.replace('"app": (1, 2, 3), ', ""), "public\tbase",
             "program 'app' (app/CMakeLists.txt) is no deliverable"),
            # An exception outlives the dependency it excused.
            ({}, self.ORDER.replace(
                "EXCEPTIONS = {}", 'EXCEPTIONS = {"url": ("", ("svc_core",))}'),
             "public\tbase",
             "EXCEPTIONS lets 'url' use 'svc_core', which it no longer "
             "declares"),
        ]
        for changed, order, url_deps, refusal in cases:
            with self.subTest(refusal=refusal[:50]):
                files = dict(self.FILES, **changed)
                code, err = self.run_check(
                    files, self.manifest(url_deps=url_deps), order=order)
                self.assertEqual(code, 1)
                self.assertIn(refusal, err)

    def test_exceptions_and_later_wiring_let_a_dependency_up(self):
        files = dict(self.FILES)
        files["url/gurl.cc"] = '#include "svc/core.h"\n'
        manifest = self.manifest(url_deps="public\tsvc_core")
        for order in [
                self.ORDER.replace(
                    "EXCEPTIONS = {}",
                    'EXCEPTIONS = {"url": ("why", ("svc_core",))}'),
                self.ORDER.replace("WIRED_LATER = {}",
                                   "WIRED_LATER = {2: (3,)}")]:
            code, err = self.run_check(files, manifest, order=order)
            self.assertEqual(code, 0, err)
        # Test code links whatever it tests.
        files = dict(self.FILES)
        files["base/files/path_unittest.cc"] = '#include "svc/core.h"\n'
        code, err = self.run_check(files, self.manifest(extra=[
            "target\texecutable\tbase_unittests\tbase",
            "source\t{root}/base/files/path_unittest.cc",
            "private\tsvc_core"]))
        self.assertEqual(code, 0, err)

    def test_tree_order_is_whole(self):
        # Every subsystem that the tree's tables name is one the order
        # knows, so a lookup never fails half-way through a build.
        sys.path.insert(0, HERE)
        import check_layering as tree
        known = set(tree.NEEDS)
        named = set(tree.LAYERS.values())
        named.update(s for needs in tree.NEEDS.values() for s in needs)
        named.update(s for later in tree.WIRED_LATER.values() for s in later)
        named.update(s for subs in tree.PROGRAMS.values() for s in subs)
        self.assertLessEqual(named, known)
        for name, (reason, deps) in tree.EXCEPTIONS.items():
            self.assertTrue(reason and deps, name)


if __name__ == "__main__":
    unittest.main()
