#ifndef UPDATER_TEST_WORKER_PROCESS_TEST_H_
#define UPDATER_TEST_WORKER_PROCESS_TEST_H_

// A fixture for tests that start an updater worker themselves and talk to
// its interface directly, without the out-of-process patcher or unzipper
// in between: this process is the transport's broker, each test gets its
// own "ipc!" I/O thread and a temporary folder.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "base/process/process.h"
#include "base/task/single_thread_executor.h"
#include "base/threading/thread.h"
#include "conduit/core/transport_init.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/bindings/pending_interface_endpoints.h"
#include "gtest/gtest.h"

namespace updater::test {

class WorkerProcessTest : public testing::Test {
 protected:
  // `program` started with `mode_switch`.
  WorkerProcessTest(base::FilePath program, std::string mode_switch);
  ~WorkerProcessTest() override;

  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The worker's command line, without a channel.
  base::CommandLine WorkerCommandLine() const;

  // Starts the worker with a channel on its command line and binds
  // `remote` to the pipe of the invitation sent over it.
  template <typename Remote>
  base::Process Start(Remote* remote) {
    conduit::ScopedMessagePipeHandle pipe;
    base::Process process = StartConnected(&pipe);
    remote->Bind(conduit::PendingInterfaceRemote(std::move(pipe), 0));
    return process;
  }

  // The worker's exit code; 0xDEAD (and a failure) when it has not ended
  // within a minute.
  static uint32_t ExitCode(const base::Process& process);

  const base::FilePath& temp_path() const { return temp_.GetPath(); }

 private:
  base::Process StartConnected(conduit::ScopedMessagePipeHandle* pipe);

  const base::FilePath program_;
  const std::string mode_switch_;
  base::SingleThreadExecutor executor_;
  base::Thread io_thread_{"ipc!"};
  std::optional<conduit::core::IpcSupportScope> support_;
  conduit::IsolatedPipeConnection connection_;
  base::ScopedTempDir temp_;
};

}  // namespace updater::test

#endif  // UPDATER_TEST_WORKER_PROCESS_TEST_H_
