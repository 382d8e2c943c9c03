// The main function of every benchmark driver without one of its own.

#include "base/test/benchmark_runner.h"
#include "benchmark/benchmark.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int exit_code = base::test::RunBenchmarksFailingOnErrors();
  benchmark::Shutdown();
  return exit_code;
}
