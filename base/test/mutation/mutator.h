#ifndef BASE_TEST_MUTATION_MUTATOR_H_
#define BASE_TEST_MUTATION_MUTATOR_H_

// The one mutator every mutation driver of the tree shares, and the runner
// that feeds a parser its mutations and reports what happened.
//
// A driver is a small program built with the tree and run on demand:
//
//   int main(int argc, char** argv) {
//     return base::test::MutationDriverMain(
//         argc, argv, "url", {"http://a.b/c?d#e", ...},
//         [](std::string_view input) { url::Canonicalize(input); });
//   }
//
// The target must not leak state from one input to the next. A property the
// target wants checked on every input is a CHECK inside the target: a failed
// one counts as a crash.
//
// Everything is seeded: the same seed, corpus and count give the same
// inputs, so a crash or hang reproduces with the input file the runner
// writes for it ("<name>-crash.bin" / "<name>-hang.bin").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace base::test {

// Byte-level edits of a valid input: bit flips, byte overwrites with
// boundary values, inserts, deletes, duplicated and moved runs, splices of
// another corpus input, dictionary tokens and numbers at their edges.
class Mutator {
 public:
  explicit Mutator(uint64_t seed);

  // Words that are likely to matter to the parser under test (keywords,
  // magic numbers, delimiters); inserted or written over the input.
  void AddToken(std::string token);

  // Returns `input` with one to four edits, never longer than `max_size`.
  // `other`, when not empty, is a second input to splice from.
  std::string Mutate(std::string_view input, std::string_view other,
                     size_t max_size);

  uint64_t Next();
  // Uniform in [0, bound); bound > 0.
  uint64_t Below(uint64_t bound);

 private:
  void EditOnce(std::string& data, std::string_view other, size_t max_size);

  uint64_t state_[2];
  std::vector<std::string> tokens_;
};

struct MutationRunOptions {
  std::string name = "mutation";
  uint64_t inputs = 1'000'000;
  uint64_t seed = 1;
  size_t max_size = 64 * 1024;
  // One input running longer than this is a hang: its bytes are written out
  // and the process ends with kHangExitCode.
  uint32_t hang_after_ms = 10'000;
  // Where the input of a crash or hang is written; empty: current folder.
  std::string artifact_dir;
};

struct MutationReport {
  uint64_t inputs_run = 0;
  uint64_t crashes = 0;
  uint64_t hangs = 0;
  double seconds = 0;
  double inputs_per_second = 0;
};

inline constexpr int kHangExitCode = 0x48414E47;  // "HANG"

using MutationTarget = std::function<void(std::string_view)>;

// Runs `target` on every corpus input once, then on `options.inputs`
// mutations of randomly chosen corpus inputs. A crash (an unhandled
// exception, abort, a failed CHECK) or a hang cannot be survived in
// process: the runner writes the input and a report line with the count of
// one, and ends the process with the exception code (or kHangExitCode).
MutationReport RunMutations(const std::vector<std::string>& corpus,
                            const MutationTarget& target,
                            const MutationRunOptions& options,
                            Mutator& mutator);

// Prints the report as one line:
// "<name>: N inputs, C crashes, H hangs, S s, R inputs/s".
void PrintMutationReport(const std::string& name, const MutationReport& report);

// The size of the buffer behind GuardedBufferEnd.
inline constexpr size_t kGuardedBufferSize = 64 * 1024;

// The end of a process-wide buffer of kGuardedBufferSize writable bytes
// followed by a page that faults on any access: a driver copies an input so
// that it ends there, and a read past the input's end crashes at once.
uint8_t* GuardedBufferEnd();

// A driver's whole main. Reads "--inputs=N", "--seed=N", "--max-size=N",
// "--hang-ms=N" and "--artifacts=DIR" from the command line, runs, prints
// the report and returns 0 (a crash or hang never returns).
int MutationDriverMain(int argc, char** argv, std::string name,
                       std::vector<std::string> corpus,
                       const MutationTarget& target,
                       std::vector<std::string> tokens = {});

}  // namespace base::test

#endif  // BASE_TEST_MUTATION_MUTATOR_H_
