/*
 * Tests the seeded Mutator and RunMutations. A seed fixes the output sequence, and every output
 * stays within the size cap. The corpus inputs run first and are counted with the generated ones.
 * A target that crashes or hangs ends its process with the exception code or kHangExitCode, and
 * the offending input is left in a file named after the run. The crash and hang targets run only
 * as child processes started through RunChildTest. The parent tests compare the exit code, then
 * read and delete the artifact.
 */
#include "base/test/mutation/mutator.h"

#include <windows.h>

#include <string>
#include <vector>

#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base::test {
namespace {

TEST(MutatorTest, SameSeedSameInputsAndNeverOverMaxSize) {
  // a and b share seed 42, so each of their outputs must match. c uses 43 and only has to differ
  // at least once over all rounds, not on every round.
  Mutator a(42), b(42), c(43);
  a.AddToken("TOKEN");
  b.AddToken("TOKEN");
  c.AddToken("TOKEN");
  const std::string input = "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
  bool differs_from_other_seed = false;
  for (int i = 0; i < 10000; ++i) {
    const std::string from_a = a.Mutate(input, "other input", 48);
    ASSERT_EQ(from_a, b.Mutate(input, "other input", 48));
    // The cap of 48 holds on every call, whatever the mutation grows the input to.
    ASSERT_LE(from_a.size(), 48u);
    differs_from_other_seed |= from_a != c.Mutate(input, "other input", 48);
  }
  EXPECT_TRUE(differs_from_other_seed);
}

TEST(MutatorTest, EmptyInputsAreMutatedWithoutTrouble) {
  Mutator mutator(1);
  for (int i = 0; i < 1000; ++i) {
    // Empty input and empty other input must still give an output no longer than the cap.
    EXPECT_LE(mutator.Mutate("", "", 8).size(), 8u);
  }
}

// Two corpus entries plus options.inputs = 500 give 502 runs, with the corpus entries passed first
// and in their given order.
TEST(MutationRunTest, CountsEveryInputAndCorpusFirst) {
  Mutator mutator(7);
  MutationRunOptions options;
  options.inputs = 500;
  std::vector<std::string> seen;
  const MutationReport report = RunMutations(
      {"abc", "defgh"},
      [&](std::string_view input) { seen.emplace_back(input); }, options,
      mutator);
  EXPECT_EQ(report.inputs_run, 502u);
  EXPECT_EQ(report.crashes, 0u);
  EXPECT_EQ(report.hangs, 0u);
  ASSERT_EQ(seen.size(), 502u);
  EXPECT_EQ(seen[0], "abc");
  EXPECT_EQ(seen[1], "defgh");
}

// Children: a target that crashes on one input, and one that never returns.
// Their artifacts land in the current folder.
MutationRunOptions ChildOptions(std::string name) {
  MutationRunOptions options;
  options.name = std::move(name);
  return options;
}

// Runs only as a child. "boom" raises an access violation, which must end the child with that code
// after writing "boom" to crashchild-crash.bin.
TEST(MutationRunTest, CrashChild) {
  if (!IsChildRun()) GTEST_SKIP();
  Mutator mutator(1);
  const MutationRunOptions options = ChildOptions("crashchild");
  RunMutations(
      {"ok", "boom"},
      [](std::string_view input) {
        if (input == "boom") {
          RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
        }
      },
      options, mutator);
}

TEST(MutationRunTest, HangChild) {
  if (!IsChildRun()) GTEST_SKIP();
  Mutator mutator(1);
  MutationRunOptions options = ChildOptions("hangchild");
  // "stuck" sleeps forever, so after 300 ms the run must end with kHangExitCode and keep "stuck"
  // in hangchild-hang.bin.
  options.hang_after_ms = 300;
  RunMutations(
      {"ok", "stuck"},
      [](std::string_view input) {
        if (input == "stuck") Sleep(INFINITE);
      },
      options, mutator);
}

// Reads the whole file in 64-byte chunks, then deletes it so that a later run starts without it. A
// file that can't be opened gives "<missing>", so the comparison fails with a readable value.
std::string ReadArtifact(const char* path) {
  std::string bytes;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[64];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read) {
    bytes.append(buffer, read);
  }
  CloseHandle(file);
  DeleteFileA(path);
  return bytes;
}

TEST(MutationRunTest, CrashEndsWithExceptionCodeAndKeepsTheInput) {
  EXPECT_EQ(RunChildTest("MutationRunTest.CrashChild", L""),
            static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(ReadArtifact("crashchild-crash.bin"), "boom");
}

TEST(MutationRunTest, HangEndsWithHangCodeAndKeepsTheInput) {
  EXPECT_EQ(RunChildTest("MutationRunTest.HangChild", L""),
            static_cast<DWORD>(kHangExitCode));
  EXPECT_EQ(ReadArtifact("hangchild-hang.bin"), "stuck");
}

}  // namespace
}  // namespace base::test
