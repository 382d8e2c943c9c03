/*
 * Runs the selected benchmarks through a console reporter subclass that counts runs flagged with
 * an error and still prints every run. The function then turns either zero runs or any error into
 * exit code 1.
 */
#include "base/test/benchmark_runner.h"

#include <cstdio>
#include <vector>

#include "benchmark/benchmark.h"

namespace base::test {
namespace {

class ErrorCountingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) ++errors_;
    }
    benchmark::ConsoleReporter::ReportRuns(runs);
  }

  int errors() const { return errors_; }

 private:
  int errors_ = 0;
};

}  // namespace

int RunBenchmarksFailingOnErrors() {
  ErrorCountingReporter reporter;
  // RunSpecifiedBenchmarks returns the number of benchmarks it ran, so 0 means the filter matched
  // nothing.
  const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  if (ran == 0) {
    std::fprintf(stderr, "No benchmark ran.\n");
    return 1;
  }
  if (reporter.errors() > 0) {
    std::fprintf(stderr,
                 "%d benchmark run(s) reported an error: their work did not "
                 "happen.\n",
                 reporter.errors());
    return 1;
  }
  return 0;
}

}  // namespace base::test
