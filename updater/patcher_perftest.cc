// One zucc patch applied through a fresh patch worker (the updater.exe
// installed for the running version, as the "updater_installed" test
// fixture puts it), against the same patch applied in this process: the
// difference is the cost of a worker's start, connection and end.
//
// Run on demand after the fixture: updater_patcher_perftest.exe

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/utf_string_conversions.h"
#include "benchmark/benchmark.h"
#include "components/zucc/test/patch_writer.h"
#include "components/zucc/zucc_integration.h"
#include "puffdiff/src/test_util.h"
#include "updater/patcher.h"
#include "updater/test/worker_ipc_for_testing.h"

namespace updater {
namespace {

using Bytes = std::vector<uint8_t>;

struct Fixture {
  Fixture() {
    CHECK(temp.CreateUniqueTempDir());
    zucc::test::InsertionPatch made =
        zucc::test::MakeInsertionPatch(puffdiff::test::TextLike(64 * 1024, 1));
    old_image = std::move(made.old_image);
    new_image = std::move(made.new_image);
    const Bytes patch = std::move(made.patch);
    CHECK(base::WriteFile(Path(L"old"), old_image));
    CHECK(base::WriteFile(Path(L"patch"), patch));
    // The same patch with a length that is no valid number: the worker
    // refuses it and logs the call stack of the refusal.
    zucc::test::PatchSpec refused = zucc::test::MakeRawPatch(
        {old_image.data(), old_image.size()},
        {new_image.data(), new_image.size()}, {{0, 0, 1000}});
    refused.elements[0].stream_override[size_t(zucc::test::Stream::kLengths)] =
        Bytes(5, 0xFF);
    CHECK(base::WriteFile(Path(L"refused"), zucc::test::WritePatch(refused)));
  }
  base::FilePath Path(const wchar_t* name) const {
    return temp.GetPath().AppendComponent(name);
  }
  base::File Read(const wchar_t* name) const {
    return base::File(Path(name),
                      base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ);
  }
  base::File Output(int n) const {
    return base::File(
        temp.GetPath().AppendComponent(L"new" + std::to_wstring(n)),
        base::File::FLAG_CREATE_NEW | base::File::FLAG_READ |
            base::File::FLAG_WRITE | base::File::FLAG_EXCLUSIVE_WRITE |
            base::File::FLAG_SHARE_DELETE |
            base::File::FLAG_CAN_DELETE_ON_CLOSE);
  }

  // Whether output `n` holds the patched image.
  bool Patched(int n) const {
    std::string bytes;
    return base::ReadFileToString(
               temp.GetPath().AppendComponent(L"new" + std::to_wstring(n)),
               &bytes) &&
           Bytes(bytes.begin(), bytes.end()) == new_image;
  }

  base::ScopedTempDir temp;
  Bytes old_image;
  Bytes new_image;
};

// Argument 0: a patch that applies; 1: one refused for a bad number, whose
// refusal logs a symbolized call stack in the worker.
void BM_ZuccThroughWorker(benchmark::State& state) {
  base::SingleThreadExecutor executor;
  test::EnsureWorkerIpcForTesting();
  Fixture fixture;
  auto patcher = base::MakeRefCounted<OutOfProcessPatcher>(UpdaterScope::kUser);
  const bool refused = state.range(0) == 1;
  int n = 0;
  for (auto _ : state) {
    base::RunLoop loop;
    int32_t result = -1;
    patcher->ApplyZucc(
        fixture.Read(L"old"), fixture.Read(refused ? L"refused" : L"patch"),
        fixture.Output(n++),
        base::BindOnce(
            [](int32_t* result, base::OnceClosure quit, int32_t value) {
              *result = value;
              std::move(quit).Run();
            },
            &result, loop.MakeQuitClosure()));
    loop.Run();
    if ((result == 0) == refused) {
      state.SkipWithError("unexpected result");
    } else if (!refused && !fixture.Patched(n - 1)) {
      state.SkipWithError("the worker's output is not the patched image");
    }
  }
}
BENCHMARK(BM_ZuccThroughWorker)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9);

void BM_ZuccInProcess(benchmark::State& state) {
  Fixture fixture;
  int n = 0;
  for (auto _ : state) {
    if (zucc::ApplyZuccFiles(fixture.Read(L"old"), fixture.Read(L"patch"),
                             fixture.Output(n), /*always_keep=*/false) !=
            zucc::ZuccStatus::kSuccess ||
        !fixture.Patched(n)) {
      state.SkipWithError("the patch failed");
    }
    ++n;
  }
}
// The floor of a worker's start: a trivial program that starts one child
// and waits for it, run to its end from here.
void BM_TrivialProgramStartingOneChild(benchmark::State& state) {
  // The build machine's path, as Wine sees it (drive Z:).
  std::wstring program = L"Z:" + base::Utf8ToWide(START_ONE_CHILD_PROBE);
  std::replace(program.begin(), program.end(), L'/', L'\\');
  for (auto _ : state) {
    base::Process process = base::LaunchProcess(L"\"" + program + L"\"",
                                                base::ProcessLaunchOptions());
    uint32_t exit_code = 1;
    if (!process.HasValidHandle() || !process.WaitForExit(&exit_code) ||
        exit_code != 0) {
      state.SkipWithError("the probe failed");
    }
  }
}
BENCHMARK(BM_TrivialProgramStartingOneChild)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9);

BENCHMARK(BM_ZuccInProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(9);

}  // namespace
}  // namespace updater
