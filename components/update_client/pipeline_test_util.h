#ifndef COMPONENTS_UPDATE_CLIENT_PIPELINE_TEST_UTIL_H_
#define COMPONENTS_UPDATE_CLIENT_PIPELINE_TEST_UTIL_H_

// What the tests of the pipeline code share: a thread pool and a main
// sequence for the test body, a scratch folder, and waiting for an
// asynchronous answer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "gtest/gtest.h"

namespace update_client::test {

class PipelineTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `start` with a callback and waits for its one answer.
  template <typename T>
  std::decay_t<T> Await(
      base::OnceCallback<void(base::OnceCallback<void(T)>)> start) {
    std::optional<std::decay_t<T>> result;
    base::RunLoop loop;
    std::move(start).Run(base::BindOnce(
        [](std::optional<std::decay_t<T>>* result, base::RunLoop* loop,
           T value) {
          result->emplace(std::move(value));
          loop->Quit();
        },
        &result, &loop));
    if (!result) loop.Run();
    return std::move(*result);
  }

  // Runs every task posted so far, and what they post, until the pool and
  // the main sequence are idle.
  void RunUntilIdle();

  base::FilePath Write(std::wstring_view name, std::string_view contents);
  const base::FilePath& dir() const { return temp_.GetPath(); }

  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
};

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

std::string ReadFileOrEmpty(const base::FilePath& path);

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_PIPELINE_TEST_UTIL_H_
