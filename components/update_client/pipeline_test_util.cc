/*
 * Gives each pipeline test a fresh process-wide thread pool of its own, drains that pool together
 * with the test's main sequence, and adds helpers that write into the scratch folder, hash text
 * and read files back.
 */
#include "components/update_client/pipeline_test_util.h"

#include "base/files/file_util.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "crypto/hash.h"

namespace update_client::test {

void PipelineTest::SetUp() {
  base::CreateGlobalThreadPool("PipelineTest");
  base::ThreadPoolInitParams params(4);
  // The engine's pool workers live in the multi-threaded COM apartment.
  params.common_environment =
      base::ThreadPoolInitParams::CommonEnvironment::kComMta;
  base::GetGlobalThreadPool()->Start(params, nullptr);
  // An assertion failure here stops SetUp, so the test body does not run without a scratch folder.
  ASSERT_TRUE(temp_.CreateUniqueTempDir());
}

void PipelineTest::TearDown() {
  // Pending tasks are drained before shutdown so that work still bouncing between the pool and the
  // main sequence finishes; clearing the global pool afterwards lets the next test's SetUp create
  // a new one.
  RunUntilIdle();
  base::GetGlobalThreadPool()->Shutdown();
  base::GetGlobalThreadPool()->JoinForTesting();
  base::SetGlobalThreadPool(nullptr);
}

void PipelineTest::RunUntilIdle() {
  // Five rounds, because a pool task may post to the main sequence and that task may post back to
  // the pool; a chain of more hops than that can still be pending on return.
  for (int i = 0; i < 5; ++i) {
    base::GetGlobalThreadPool()->FlushForTesting();
    base::RunLoop loop;
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, loop.MakeQuitWhenIdleClosure());
    loop.Run();
  }
}

base::FilePath PipelineTest::Write(std::wstring_view name,
                                   std::string_view contents) {
  const base::FilePath path = dir().AppendComponent(name);
  // Parent folders are created so that `name` may contain subfolders; a failed expectation is
  // recorded, but the path is still returned.
  EXPECT_TRUE(base::CreateDirectoryWithParents(path.DirName()));
  EXPECT_TRUE(base::WriteFile(path, contents));
  return path;
}

std::string Sha256Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t byte : crypto::Sha256OfString(data)) {
    // High nibble first, then low, so a byte 0xa5 becomes "a5".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

std::string ReadFileOrEmpty(const base::FilePath& path) {
  std::string contents;
  // The read's success is not checked, so a file that cannot be opened gives the same empty string
  // as an empty file.
  base::ReadFileToString(path, &contents);
  return contents;
}

}  // namespace update_client::test
