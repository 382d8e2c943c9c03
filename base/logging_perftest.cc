// Costs of the logging and callback paths that every subsystem takes.

#include <windows.h>

#include <functional>
#include <string>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/logging.h"
#include "base/test/reset_logging.h"
#include "benchmark/benchmark.h"

namespace {

// After the reset no verbose level is set, so VLOG(1) is off and the lazy-stream macro skips the
// LogMessage and all its operands; ++built never runs, and the loop times the level check alone.
void BM_DisabledVlog(benchmark::State& state) {
  logging::ResetLoggingForTesting();
  int built = 0;
  for (auto _ : state) {
    VLOG(1) << "never built " << ++built;
  }
  benchmark::DoNotOptimize(built);
}
BENCHMARK(BM_DisabledVlog);

void BM_DisabledVlogWithVmodule(benchmark::State& state) {
  logging::ResetLoggingForTesting();
  // Neither pattern matches this file's path, so VLOG(1) stays off, but each check now has a table
  // of patterns to consult.
  logging::InstallVerboseSwitches("", "*/components/winhttp/*=1,*/updater/*=2");
  int built = 0;
  for (auto _ : state) {
    VLOG(1) << "never built " << ++built;
  }
  benchmark::DoNotOptimize(built);
  // Only the first table installed in a process stays, so this reset keeps it from reaching the
  // benchmarks that follow.
  logging::ResetLoggingForTesting();
}
BENCHMARK(BM_DisabledVlogWithVmodule);

void BM_LogLineToFile(benchmark::State& state) {
  logging::ResetLoggingForTesting();
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  wchar_t name[MAX_PATH];
  // With unique value 0 this creates an empty file of a new name; DELETE_OLD_LOG_FILE then starts
  // the log afresh.
  GetTempFileNameW(temp, L"lpf", 0, name);
  logging::LogSettings settings;
  settings.log_file_path = name;
  settings.old_file_option = logging::DELETE_OLD_LOG_FILE;
  logging::ConfigureLogging(settings);
  logging::SetLogLineItems(true, true, true, false);
  int n = 0;
  for (auto _ : state) {
    LOG(INFO) << "a line of ordinary length with a number " << ++n;
  }
  // The reset comes before the delete of the file the logger was writing to.
  logging::ResetLoggingForTesting();
  DeleteFileW(name);
}
BENCHMARK(BM_LogLineToFile);

int Add(int a, int b) { return a + b; }

void BM_BindAndRunOnceCallback(benchmark::State& state) {
  int total = 0;
  for (auto _ : state) {
    // The bound value total & 7 stays within 0..7 but depends on the last result, so each bind and
    // run has to happen.
    base::OnceCallback<int(int)> callback = base::BindOnce(&Add, total & 7);
    total += std::move(callback).Run(1);
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_BindAndRunOnceCallback);

void BM_BindAndRunStdFunction(benchmark::State& state) {
  int total = 0;
  for (auto _ : state) {
    std::function<int(int)> function =
        std::bind(&Add, total & 7, std::placeholders::_1);
    // This keeps the std::function object from being folded away, so it is built as the
    // OnceCallback is.
    benchmark::DoNotOptimize(function);
    total += function(1);
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_BindAndRunStdFunction);

// A binding too large for std::function's inline buffer, as with a task
// that carries a string.
void BM_BindAndRunOnceCallbackWithString(benchmark::State& state) {
  size_t total = 0;
  const std::string text(40, 'x');
  for (auto _ : state) {
    base::OnceCallback<size_t()> callback = base::BindOnce(
        [](const std::string& s, size_t n) { return s.size() + n; }, text,
        total & 7);
    total += std::move(callback).Run();
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_BindAndRunOnceCallbackWithString);

void BM_BindAndRunStdFunctionWithString(benchmark::State& state) {
  size_t total = 0;
  const std::string text(40, 'x');
  for (auto _ : state) {
    // The capture copies the 40-character string on each pass, as BindOnce keeps its own copy of
    // text.
    std::function<size_t()> function = [s = text, n = total & 7] {
      return s.size() + n;
    };
    benchmark::DoNotOptimize(function);
    total += function();
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_BindAndRunStdFunctionWithString);

}  // namespace
