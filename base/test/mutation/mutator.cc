/*
 * A seeded byte mutator and an in-process runner for mutation drivers. Mutator turns one seed into
 * xorshift128+ state through SplitMix and applies one to four random edits per input, each bounded
 * by max_size. RunMutations feeds the corpus and then mutations to the target, while a watchdog
 * thread polls a counter whose odd values mark an input in progress. An unhandled exception,
 * SIGABRT or a counter stuck on an odd value all reach EndRun, which writes the running input,
 * prints a one-line report and terminates the process. Those paths read the static RunState
 * through g_state.
 */
#include "base/test/mutation/mutator.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

namespace base::test {
namespace {

// Values at the edges where length and count arithmetic goes wrong.
constexpr uint64_t kInterestingValues[] = {0,
                                           1,
                                           0x7F,
                                           0x80,
                                           0xFF,
                                           0x100,
                                           0x7FFF,
                                           0x8000,
                                           0xFFFF,
                                           0x10000,
                                           0x7FFFFFFF,
                                           0x80000000,
                                           0xFFFFFFFF,
                                           0x100000000ull,
                                           0x7FFFFFFFFFFFFFFFull,
                                           0x8000000000000000ull,
                                           0xFFFFFFFFFFFFFFFFull};

// Advances `x` and mixes it into one output; the constructor calls it twice in a row to turn one
// seed into both state words.
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// What the crash and hang paths need without touching the heap: the input
// being run, the counts so far and where to write.
struct RunState {
  // Points at the input being run, or is null between runs; it is stored before the odd sequence
  // bump, so a crash handler finds the input that was running.
  std::atomic<const std::string*> current{nullptr};
  // Bumped twice per input: odd while the target runs, even otherwise. The watchdog looks only for
  // it standing still on an odd value.
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> inputs_run{0};
  // Set by the first thread that ends the run, and by RunMutations to stop the watchdog; reset at
  // the end of RunMutations for a later call.
  std::atomic<bool> ending{false};
  std::string name;
  std::string artifact_dir;
  ULONGLONG start_ms = 0;
};
// Set by RunMutations before the handlers and the watchdog are installed; they read it without a
// null check.
RunState* g_state = nullptr;

void WriteArtifact(const char* kind) {
  const std::string* input = g_state->current.load();
  char path[MAX_PATH];
  snprintf(path, sizeof(path), "%s%s%s-%s.bin", g_state->artifact_dir.c_str(),
           g_state->artifact_dir.empty() ? "" : "\\", g_state->name.c_str(),
           kind);
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (input) {
      WriteFile(file, input->data(), static_cast<DWORD>(input->size()),
                &written, nullptr);
    }
    CloseHandle(file);
  }
  fprintf(stderr, "%s: input written to %s\n", g_state->name.c_str(), path);
}

// Reports once and ends the process with `exit_code`. The exchange lets the first caller through
// and parks every later one, so two failing threads do not both write the artifact. The report
// counts one crash or one hang.
[[noreturn]] void EndRun(const char* kind, bool crash, UINT exit_code) {
  if (g_state->ending.exchange(true)) {
    // Another thread is already reporting; let it finish.
    Sleep(INFINITE);
  }
  WriteArtifact(kind);
  MutationReport report;
  report.inputs_run = g_state->inputs_run.load();
  report.crashes = crash ? 1 : 0;
  report.hangs = crash ? 0 : 1;
  report.seconds = (GetTickCount64() - g_state->start_ms) / 1000.0;
  // Elapsed time is taken from the start stored by RunMutations; the rate is 0 when no tick has
  // passed yet.
  report.inputs_per_second =
      report.seconds > 0 ? report.inputs_run / report.seconds : 0;
  PrintMutationReport(g_state->name, report);
  fflush(stdout);
  fflush(stderr);
  // TerminateProcess runs no destructors or atexit handlers, so the flushes above are what get the
  // report out.
  TerminateProcess(GetCurrentProcess(), exit_code);
  __builtin_unreachable();
}

// The exception code becomes the exit code, so a driver's exit status tells which fault ended it.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  EndRun("crash", true, info->ExceptionRecord->ExceptionCode);
}

void OnAbort(int) { EndRun("crash", true, 3); }

// A change in the sequence resets the timer; an odd value unchanged for longer than hang_after_ms
// ends the run as a hang. Detection therefore comes between hang_after_ms and one poll interval
// later.
void Watchdog(uint32_t hang_after_ms) {
  uint64_t last_sequence = ~0ull;
  ULONGLONG since = GetTickCount64();
  while (!g_state->ending.load()) {
    // The poll interval is a quarter of the hang limit, kept between 1 and 250 ms: 10000 gives
    // 250, 100 gives 25 and 0 gives 1.
    Sleep(std::min<uint32_t>(250, std::max<uint32_t>(hang_after_ms / 4, 1)));
    const uint64_t sequence = g_state->sequence.load();
    const ULONGLONG now = GetTickCount64();
    if (sequence != last_sequence) {
      last_sequence = sequence;
      since = now;
      continue;
    }
    // An even sequence number means no input is running.
    if ((sequence & 1) && now - since > hang_after_ms) {
      EndRun("hang", false, kHangExitCode);
    }
  }
}

// Matches "name=value" only. For name --seed, "--seed=7" yields "7", while "--seed" and
// "--seeds=7" return false.
bool ParseFlag(const char* arg, const char* name, std::string* value) {
  const size_t length = strlen(name);
  if (strncmp(arg, name, length) != 0 || arg[length] != '=') return false;
  *value = arg + length + 1;
  return true;
}

}  // namespace

// Both state words come from consecutive SplitMix outputs, so the same seed always gives the same
// sequence.
Mutator::Mutator(uint64_t seed) {
  uint64_t x = seed;
  state_[0] = SplitMix(x);
  state_[1] = SplitMix(x);
}

// Empty tokens are dropped, since inserting one would change nothing.
void Mutator::AddToken(std::string token) {
  if (!token.empty()) tokens_.push_back(std::move(token));
}

uint64_t Mutator::Next() {
  // xorshift128+: fast, and the same sequence on every machine.
  uint64_t s1 = state_[0];
  const uint64_t s0 = state_[1];
  state_[0] = s0;
  s1 ^= s1 << 23;
  state_[1] = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
  return state_[1] + s0;
}

// Takes Next() modulo `bound`; a bound of 0 would divide by zero, so EditOnce guards it through
// `at`.
uint64_t Mutator::Below(uint64_t bound) { return Next() % bound; }

std::string Mutator::Mutate(std::string_view input, std::string_view other,
                            size_t max_size) {
  // The input is cut to max_size before editing, so each edit starts within the limit; the resize
  // after the edits is a last cap.
  std::string data(input.substr(0, max_size));
  const int edits = 1 + static_cast<int>(Below(4));
  for (int i = 0; i < edits; ++i) EditOnce(data, other, max_size);
  if (data.size() > max_size) data.resize(max_size);
  return data;
}

// Picks one of eleven edit kinds. A kind that cannot apply at the current size returns with no
// change. `size` is read once before the edit, and `at(0)` yields 0 so that Below(0) is never
// taken.
void Mutator::EditOnce(std::string& data, std::string_view other,
                       size_t max_size) {
  const size_t size = data.size();
  auto at = [&](size_t limit) { return limit ? Below(limit) : 0; };
  switch (Below(11)) {
    case 0:  // Flip one bit.
      if (size) data[at(size)] ^= static_cast<char>(1u << Below(8));
      return;
    case 1:  // Overwrite one byte with anything.
      if (size) data[at(size)] = static_cast<char>(Next());
      return;
    // The width is 1, 2, 4 or 8 bytes, clipped at the end of the data. For example, 0x100 at width
    // 2 writes 01 00 big-endian and 00 01 little-endian.
    case 2: {  // Write a boundary value, in either byte order, 1-8 bytes.
      if (!size) return;
      const uint64_t value =
          kInterestingValues[Below(std::size(kInterestingValues))];
      const size_t width = size_t{1} << Below(4);
      const size_t pos = at(size);
      const bool big_endian = Below(2);
      for (size_t i = 0; i < width && pos + i < size; ++i) {
        const size_t shift = big_endian ? (width - 1 - i) * 8 : i * 8;
        data[pos + i] = static_cast<char>(value >> shift);
      }
      return;
    }
    // Deletes 1 to 64 bytes and never goes past the end: size 10 and pos 7 allow at(3), so 1 to 3
    // bytes go.
    case 3: {  // Delete a run.
      if (!size) return;
      const size_t pos = at(size);
      data.erase(pos, 1 + at(std::min<size_t>(size - pos, 64)));
      return;
    }
    // Adds 1 to 16 bytes without passing max_size, at any of size + 1 positions, the very end
    // included.
    case 4: {  // Insert random bytes.
      if (size >= max_size) return;
      const size_t count = 1 + at(std::min<size_t>(max_size - size, 16));
      std::string bytes(count, '\0');
      for (char& c : bytes) c = static_cast<char>(Next());
      data.insert(at(size + 1), bytes);
      return;
    }
    // Copies a run in front of itself. The count is capped by the bytes left from pos (at most
    // 256) and by the room up to max_size: size 100 and max 105 allow at most 5.
    case 5: {  // Duplicate a run in place.
      if (!size || size >= max_size) return;
      const size_t pos = at(size);
      const size_t count = std::min<size_t>(
          1 + at(std::min<size_t>(size - pos, 256)), max_size - size);
      data.insert(pos, data.substr(pos, count));
      return;
    }
    // The count fits both remaining lengths, so the size stays the same; the substr copy keeps
    // overlapping ranges correct.
    case 6: {  // Copy a run over another place.
      if (size < 2) return;
      const size_t from = at(size);
      const size_t to = at(size);
      const size_t count = 1 + at(std::min(size - from, size - to));
      data.replace(to, count, data.substr(from, count));
      return;
    }
    // Keeps a prefix of 0 to size - 1 bytes.
    case 7: {  // Cut the tail.
      if (size) data.resize(at(size));
      return;
    }
    // Keeps a head of 0 to size bytes and appends the other input from a random offset, trimmed to
    // fit: max 100 and head 40 take at most 60 bytes.
    case 8: {  // Splice: our head, the other input's tail.
      if (other.empty()) return;
      const size_t head = at(size + 1);
      const size_t tail_from = at(other.size());
      data.resize(head);
      data.append(other.substr(tail_from, max_size - std::min(head, max_size)));
      return;
    }
    // Overwrites only when the token fits inside the data. Otherwise it inserts only when the
    // result stays within max_size, and if neither holds the edit does nothing.
    case 9: {  // A dictionary token, inserted or written over.
      if (tokens_.empty()) return;
      const std::string& token = tokens_[Below(tokens_.size())];
      const size_t pos = at(size + 1);
      if (Below(2) && pos + token.size() <= size) {
        data.replace(pos, token.size(), token);
      } else if (size + token.size() <= max_size) {
        data.insert(pos, token);
      }
      return;
    }
    // The cast back to char wraps, so 0xFF plus one becomes 0x00.
    case 10: {  // Nudge a byte up or down: off-by-one lengths and counts.
      if (!size) return;
      const size_t pos = at(size);
      data[pos] = static_cast<char>(data[pos] + (Below(2) ? 1 : -1));
      return;
    }
  }
}

MutationReport RunMutations(const std::vector<std::string>& corpus,
                            const MutationTarget& target,
                            const MutationRunOptions& options,
                            Mutator& mutator) {
  // The static state outlives the call so that the handlers and the watchdog can reach it; each
  // call resets its name, folder, clock and count.
  static RunState state;
  state.name = options.name;
  state.artifact_dir = options.artifact_dir;
  state.start_ms = GetTickCount64();
  state.inputs_run = 0;
  g_state = &state;

  // Room to report a stack overflow from the thread that overflowed.
  ULONG guarantee = 64 * 1024;
  SetThreadStackGuarantee(&guarantee);
  // With these flags a fault reaches the filter without a dialog waiting on a user.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(&OnUnhandledException);
  std::signal(SIGABRT, &OnAbort);
  // The watchdog starts before the first input, so the corpus runs are watched too.
  std::thread watchdog(&Watchdog, options.hang_after_ms);

  // The count rises only after the target returns, so a report counts completed inputs.
  auto run_one = [&](const std::string& input) {
    state.current.store(&input);
    state.sequence.fetch_add(1);  // Odd: running.
    target(input);
    state.sequence.fetch_add(1);  // Even: idle.
    state.inputs_run.fetch_add(1, std::memory_order_relaxed);
  };

  // Each corpus input runs unchanged first; each mutation then picks a base and a splice partner,
  // which may be the same input.
  for (const std::string& input : corpus) run_one(input);
  if (!corpus.empty()) {
    for (uint64_t i = 0; i < options.inputs; ++i) {
      const std::string& base = corpus[mutator.Below(corpus.size())];
      const std::string& other = corpus[mutator.Below(corpus.size())];
      // `input` lives only for this iteration; `current` points at it until the next run_one or
      // the null store below.
      const std::string input = mutator.Mutate(base, other, options.max_size);
      run_one(input);
    }
  }
  state.current.store(nullptr);

  // The watchdog sees this after its current sleep, up to 250 ms, and then join returns.
  state.ending.store(true);
  watchdog.join();
  MutationReport report;
  report.inputs_run = state.inputs_run.load();
  report.seconds = (GetTickCount64() - state.start_ms) / 1000.0;
  report.inputs_per_second =
      report.seconds > 0 ? report.inputs_run / report.seconds : 0;
  // Cleared so that a later call's watchdog loops again; the filter and the SIGABRT handler stay
  // installed.
  state.ending.store(false);
  return report;
}

void PrintMutationReport(const std::string& name,
                         const MutationReport& report) {
  printf("%s: %llu inputs, %llu crashes, %llu hangs, %.1f s, %.0f inputs/s\n",
         name.c_str(), static_cast<unsigned long long>(report.inputs_run),
         static_cast<unsigned long long>(report.crashes),
         static_cast<unsigned long long>(report.hangs), report.seconds,
         report.inputs_per_second);
}

// Returns 2 for an unknown flag or an empty corpus. Numbers go through strtoull, so a non-numeric
// value reads as 0: --inputs=x runs the corpus only.
int MutationDriverMain(int argc, char** argv, std::string name,
                       std::vector<std::string> corpus,
                       const MutationTarget& target,
                       std::vector<std::string> tokens) {
  MutationRunOptions options;
  options.name = std::move(name);
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (ParseFlag(argv[i], "--inputs", &value)) {
      options.inputs = std::strtoull(value.c_str(), nullptr, 10);
    } else if (ParseFlag(argv[i], "--seed", &value)) {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (ParseFlag(argv[i], "--max-size", &value)) {
      options.max_size = std::strtoull(value.c_str(), nullptr, 10);
    } else if (ParseFlag(argv[i], "--hang-ms", &value)) {
      options.hang_after_ms =
          static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (ParseFlag(argv[i], "--artifacts", &value)) {
      options.artifact_dir = value;
    } else {
      fprintf(stderr,
              "usage: %s [--inputs=N] [--seed=N] [--max-size=N] "
              "[--hang-ms=N] [--artifacts=DIR]\n",
              argv[0]);
      return 2;
    }
  }
  if (corpus.empty()) {
    fprintf(stderr, "%s: empty corpus\n", options.name.c_str());
    return 2;
  }
  Mutator mutator(options.seed);
  for (std::string& token : tokens) mutator.AddToken(std::move(token));
  const MutationReport report = RunMutations(corpus, target, options, mutator);
  PrintMutationReport(options.name, report);
  return 0;
}

uint8_t* GuardedBufferEnd() {
  constexpr size_t kPageSize = 4096;
  // Commits kGuardedBufferSize plus one page and makes the last page inaccessible; the result is
  // that page's start. The static is initialised once, so every caller shares one buffer.
  static uint8_t* const end = [] {
    auto* base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kGuardedBufferSize + kPageSize,
                     MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old_protection = 0;
    // This library links nothing of ours, so it stops the process itself.
    if (!base || !VirtualProtect(base + kGuardedBufferSize, kPageSize,
                                 PAGE_NOACCESS, &old_protection)) {
      std::abort();
    }
    return base + kGuardedBufferSize;
  }();
  return end;
}

}  // namespace base::test
