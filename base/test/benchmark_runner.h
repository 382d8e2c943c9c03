#ifndef BASE_TEST_BENCHMARK_RUNNER_H_
#define BASE_TEST_BENCHMARK_RUNNER_H_

namespace base::test {

// Runs the benchmarks the command line selects, printing them as the
// console reporter does, and answers the process's exit code: 1 when any
// benchmark reported an error (its work did not happen, so its figures
// mean nothing) or when none ran, else 0. Call after benchmark::Initialize.
int RunBenchmarksFailingOnErrors();

}  // namespace base::test

#endif  // BASE_TEST_BENCHMARK_RUNNER_H_
