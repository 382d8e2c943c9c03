#!/usr/bin/env python3
"""Tests of tools/check_test_seams.py on small programs linked and split at
test time the way the build splits the shipped ones.

Usage: check_test_seams_test.py CXX OBJCOPY OBJDUMP
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check_test_seams.py")
CXX, OBJCOPY, OBJDUMP = sys.argv[1:4]

sys.path.insert(0, HERE)
import check_test_seams as seams  # noqa: E402

# A pool flush the fixture allows, and seams of each shape the check must
# name: a setter, a scoped class, one in an anonymous namespace, a member
# of a class template, and a local lambda's body.
SOURCE = r"""
namespace base::internal {
struct ThreadPoolImpl {
  static void FlushForTesting();
};
void ThreadPoolImpl::FlushForTesting() {}
}  // namespace base::internal
#ifdef SEAMS
namespace updater {
int g_value;
__attribute__((noinline)) void SetQueriesForTesting(int v) { g_value = v; }
struct ScopedKeyForTesting {
  ScopedKeyForTesting();
  ~ScopedKeyForTesting();
};
ScopedKeyForTesting::ScopedKeyForTesting() { g_value = 1; }
ScopedKeyForTesting::~ScopedKeyForTesting() { g_value = 0; }
namespace {
__attribute__((noinline)) void HookForTesting() { g_value = 2; }
}  // namespace
template <typename T>
struct Holder {
  __attribute__((noinline)) static void ResetForTesting() { g_value = 3; }
};
__attribute__((noinline)) int RunForTesting() {
  auto body = [] { return g_value; };
  int (*pointer)() = body;
  return pointer();
}
}  // namespace updater
#endif
int main() {
  base::internal::ThreadPoolImpl::FlushForTesting();
#ifdef SEAMS
  updater::SetQueriesForTesting(4);
  updater::ScopedKeyForTesting key;
  updater::HookForTesting();
  updater::Holder<int>::ResetForTesting();
  return updater::RunForTesting();
#else
  return 0;
#endif
}
"""

ALLOWED = {"base::internal::ThreadPoolImpl::FlushForTesting": "the fixture's"}


class CheckTestSeamsTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name
        with open(os.path.join(self.dir, "program.cc"), "w") as f:
            f.write(SOURCE)

    def tearDown(self):
        self._dir.cleanup()

    def program(self, name, *flags):
        """Links the fixture as NAME.exe and splits it as the build does:
        the debug file beside it, the program stripped."""
        path = os.path.join(self.dir, name + ".exe")
        subprocess.run([CXX, "-O1", *flags, "-o", path,
                        os.path.join(self.dir, "program.cc")], check=True)
        subprocess.run([OBJCOPY, "--only-keep-debug", path, path + ".debug"],
                       check=True)
        subprocess.run([OBJCOPY, "--strip-all", path], check=True)
        return path

    def test_names_each_seam_beyond_the_allowed(self):
        clean = self.program("clean")
        self.assertEqual(seams.check(OBJDUMP, [clean], ALLOWED), ([], []))

        seamed = self.program("seamed", "-DSEAMS")
        failures, notes = seams.check(OBJDUMP, [clean, seamed], ALLOWED)
        self.assertEqual(notes, [])
        named = sorted(line.split(" links ")[1].split(": move")[0]
                       for line in failures)
        self.assertEqual(named, [
            "updater::Holder::ResetForTesting",
            "updater::RunForTesting",
            "updater::ScopedKeyForTesting",
            "updater::SetQueriesForTesting",
            "updater::anonymous_namespace::HookForTesting",
        ])
        self.assertTrue(all(line.startswith(seamed) for line in failures))

        # An entry no program links any more is pointed out, not failed.
        allowed = dict(ALLOWED, **{"updater::GoneForTesting": "moved"})
        self.assertEqual(seams.check(OBJDUMP, [clean], allowed),
                         ([], ["updater::GoneForTesting is allowed but no "
                               "longer linked: remove it from ALLOWED"]))

    def test_fails_when_the_symbols_cannot_be_read(self):
        missing = self.program("missing")
        os.remove(missing + ".debug")
        bare = self.program("bare")
        subprocess.run([OBJCOPY, "--strip-all", bare + ".debug"], check=True)
        failures, _ = seams.check(OBJDUMP, [missing, bare], ALLOWED)
        self.assertEqual(len(failures), 2)
        self.assertIn("missing.exe.debug cannot be read", failures[0])
        self.assertIn("bare.exe.debug has no symbol table", failures[1])

    def test_command_line_stamps_only_a_clean_build(self):
        seamed = self.program("seamed", "-DSEAMS")
        stamp = os.path.join(self.dir, "stamp")
        result = subprocess.run(
            [sys.executable, SCRIPT, "--objdump", OBJDUMP, "--stamp", stamp,
             seamed], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("links updater::SetQueriesForTesting", result.stdout)
        self.assertFalse(os.path.exists(stamp))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
