/*
 * Tests ServiceProgram two ways: inside the test process, where the dispatcher cannot connect and
 * a second instance must crash, and through a real service created for each test from a separate
 * test program. That program writes lines to a record file named on its binary path, ending with
 * an exit line. The tests check both the status the SCM reports and those lines.
 */
#include "windows_services/service_program/service_program.h"

#include <windows.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug/crash_logging.h"
#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "base/memory/ref_ptr.h"
#include "gtest/gtest.h"

namespace windows_services {
namespace {

// Records crash-key values in a map owned by the test, each cut to its key's size; the keys live
// in keys_, so the pointers handed out stay valid.
class RecordingCrashKeys : public base::debug::CrashKeyImplementation {
 public:
  explicit RecordingCrashKeys(std::map<std::string, std::string>& values)
      : values_(values) {}
  base::debug::CrashKey* AllocateCrashKeyImpl(const char* name,
                                              size_t size) override {
    keys_.push_back(std::make_unique<base::debug::CrashKey>(
        base::debug::CrashKey{name, size}));
    return keys_.back().get();
  }
  void SetCrashKeyValueImpl(base::debug::CrashKey* key,
                            std::string_view value) override {
    values_[key->name] = std::string(value.substr(0, key->size));
  }
  void ClearCrashKeyValueImpl(base::debug::CrashKey* key) override {
    values_.erase(key->name);
  }
  void OutputCrashKeysImpl(std::ostream&) override {}

 private:
  std::map<std::string, std::string>& values_;
  std::vector<std::unique_ptr<base::debug::CrashKey>> keys_;
};

class NeverRunDelegate : public ServiceDelegate {
 public:
  int32_t Run(const base::CommandLine&, base::OnceClosure) override {
    ADD_FAILURE() << "the delegate ran outside a service";
    return 0;
  }
  void OnServiceControlStop() override {}
};

// Started by a test rather than by the Service Control Manager, the
// dispatcher cannot connect: its error is the exit code and the crash
// annotation, and the delegate never runs.
TEST(ServiceProgramTest, OutsideTheServiceManagerEndsWithTheDispatcherError) {
  // The implementation refers to this local map, so it is removed before the test returns.
  std::map<std::string, std::string> keys;
  base::debug::SetCrashKeyImplementation(
      std::make_unique<RecordingCrashKeys>(keys));
  NeverRunDelegate delegate;
  {
    // The inner scope drops the last reference, so the global slot is empty when it is checked
    // afterwards.
    base::RefPtr<ServiceProgram> program =
        base::MakeRefCounted<ServiceProgram>(delegate);
    EXPECT_EQ(ServiceProgram::GetInstance(), program.get());
    EXPECT_EQ(program->Run(),
              static_cast<uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  }
  EXPECT_EQ(ServiceProgram::GetInstance(), nullptr);
  // The dispatcher's error, 1063, is recorded as text under the crash key.
  EXPECT_EQ(keys["Service-DispatcherError"], "1063");
  base::debug::SetCrashKeyImplementation(nullptr);
}

TEST(ServiceProgramDeathTest, SecondInstanceStopsTheProcess) {
  NeverRunDelegate delegate;
  base::RefPtr<ServiceProgram> first =
      base::MakeRefCounted<ServiceProgram>(delegate);
  // The first instance still holds the global slot, so constructing another one crashes.
  EXPECT_DEATH_IF_SUPPORTED({ base::MakeRefCounted<ServiceProgram>(delegate); },
                            "");
}

std::wstring TestServicePath() {
  return base::FilePath::FromUtf8(SERVICE_PROGRAM_TEST_SERVICE).value();
}

// One real service of the test program per test, deleted at the end.
class ServiceProgramScmTest : public ::testing::Test {
 protected:
  // Names combine the process id and a counter, so parallel test processes and successive tests do
  // not share a service. The quoted binary path carries the record file as an argument, while
  // start arguments are passed separately by Start.
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    record_ = temp_.GetPath().AppendUtf8("record.txt").value();
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager_) << ::GetLastError();
    name_ = L"NorvServiceProgramTest" +
            std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(++counter_);
    const std::wstring binary =
        L"\"" + TestServicePath() + L"\" \"--record=" + record_ + L"\"";
    service_ = ::CreateServiceW(
        manager_, name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
        binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(service_) << ::GetLastError();
  }

  // Stops and deletes the service even after a failed test; the stop is sent whatever the state,
  // and its result is ignored.
  void TearDown() override {
    if (service_) {
      SERVICE_STATUS status = {};
      ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
      WaitForState(SERVICE_STOPPED);
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_) ::CloseServiceHandle(manager_);
  }

  // With no arguments, a null array is passed.
  bool Start(std::vector<const wchar_t*> args) {
    return ::StartServiceW(service_, static_cast<DWORD>(args.size()),
                           args.empty() ? nullptr : args.data()) != 0;
  }

  // Polls every 50 ms for at most 300 tries, about 15 s. Returns the last status read whether or
  // not it reached `state`, or a zeroed one if the first query fails.
  SERVICE_STATUS WaitForState(DWORD state) {
    SERVICE_STATUS status = {};
    for (int i = 0; i < 300; ++i) {
      if (!::QueryServiceStatus(service_, &status)) break;
      if (status.dwCurrentState == state) break;
      ::Sleep(50);
    }
    return status;
  }

  // The record file's lines once the program has written its exit line.
  std::vector<std::string> RecordedLines() {
    std::vector<std::string> lines;
    // Up to 200 reads, 50 ms apart, each re-reading the whole file, since the program may still be
    // writing it.
    for (int i = 0; i < 200; ++i) {
      lines.clear();
      std::string content;
      if (FILE* file = _wfopen(record_.c_str(), L"rb")) {
        char buffer[4096];
        size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
          content.append(buffer, read);
        std::fclose(file);
      }
      std::istringstream stream(content);
      std::string line;
      while (std::getline(stream, line)) lines.push_back(line);
      // rfind at position 0 is a prefix test.
      if (!lines.empty() && lines.back().rfind("exit: ", 0) == 0) break;
      ::Sleep(50);
    }
    return lines;
  }

  // Shared by all of the fixture's tests within the process.
  static inline int counter_ = 0;
  base::ScopedTempDir temp_;
  std::wstring record_;
  std::wstring name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceProgramScmTest, RunsTheDelegateWithTheStartArguments) {
  // Start arguments reach the delegate on the command line after the service name; the first line
  // of the record must contain them in order.
  ASSERT_TRUE(Start({L"--first", L"--second=2"})) << ::GetLastError();
  const SERVICE_STATUS status = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  const std::vector<std::string> lines = RecordedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("--first --second=2"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "exit: 0");
}

// A delegate's failure HRESULT is the service-specific exit code beside
// ERROR_SERVICE_SPECIFIC_ERROR, which is also the process's exit code.
TEST_F(ServiceProgramScmTest, FailingDelegateStopsWithServiceSpecificError) {
  ASSERT_TRUE(Start({L"--fail"}));
  const SERVICE_STATUS status = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode,
            static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  // The delegate's HRESULT, here E_FAIL, comes back unchanged as the service-specific code, while
  // the process exit code is ERROR_SERVICE_SPECIFIC_ERROR, 1066.
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0x80004005u);
  const std::vector<std::string> lines = RecordedLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "exit: 1066");
}

// Other controls are ignored; the stop goes to the delegate, which reports
// stop-pending, and the service stops once its Run has returned.
TEST_F(ServiceProgramScmTest, StopControlGoesThroughStopPending) {
  ASSERT_TRUE(Start({L"--wait-for-stop"}));
  ASSERT_EQ(WaitForState(SERVICE_RUNNING).dwCurrentState,
            static_cast<DWORD>(SERVICE_RUNNING));

  // Interrogate and pause are sent without checking their result; the state must stay running, and
  // the accepted controls must stay stop only, as the constructor set them.
  SERVICE_STATUS status = {};
  ::ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status);
  ::ControlService(service_, SERVICE_CONTROL_PAUSE, &status);
  ASSERT_TRUE(::QueryServiceStatus(service_, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));

  ASSERT_TRUE(::ControlService(service_, SERVICE_CONTROL_STOP, &status))
      << ::GetLastError();
  // Stop-pending is expected as soon as ControlService returns, before the service reaches
  // SERVICE_STOPPED.
  ASSERT_TRUE(::QueryServiceStatus(service_, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  status = WaitForState(SERVICE_STOPPED);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  const std::vector<std::string> lines = RecordedLines();
  // Three lines: the start line, the stop record, then the exit line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "stop");
  EXPECT_EQ(lines[2], "exit: 0");
}

}  // namespace
}  // namespace windows_services
