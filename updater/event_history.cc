#include "updater/event_history.h"

#include <windows.h>

#include <atomic>

#include "base/base64.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "updater/util/updater_paths.h"

namespace updater {
namespace {

constexpr int64_t kHistorySizeLimit = 1024 * 1024;

struct HistoryState {
  base::Lock lock;
  HANDLE file = INVALID_HANDLE_VALUE;
  std::atomic<uint32_t> next_event_id{0};
};

// Lives for the whole process; never destroyed.
HistoryState& State() {
  static HistoryState* const state = new HistoryState();
  return *state;
}

base::Value TimeValue(base::Time time) {
  return base::Value(
      base::Int64ToDecimalString(time.ToDeltaSinceWindowsEpoch()
                                     .InMicroseconds()));
}

}  // namespace

void InitHistoryLogging(UpdaterScope scope) {
  const std::optional<base::FilePath> path = GetHistoryLogFilePath(scope);
  if (!path) {
    VLOG(1) << "Failed to get history event log file path. History event "
               "logging will be disabled.";
    return;
  }
  OpenHistoryLogFile(*path, kHistorySizeLimit);
}

void OpenHistoryLogFile(const base::FilePath& path, int64_t size_limit) {
  HistoryState& state = State();
  base::AutoLock hold(state.lock);
  if (state.file != INVALID_HANDLE_VALUE) {
    ::CloseHandle(state.file);
    state.file = INVALID_HANDLE_VALUE;
  }
  if (const std::optional<int64_t> size = base::GetFileSizeOptional(path);
      size && *size > size_limit) {
    const base::FilePath old = path.AddExtension(L".old");
    base::DeleteFileOrEmptyDir(old);
    if (!::MoveFileExW(path.value().c_str(), old.value().c_str(),
                       MOVEFILE_REPLACE_EXISTING)) {
      VLOG(1) << "Failed to rotate event history log: "
              << logging::SystemErrorCodeToText(::GetLastError());
    }
  }
  // Append-only, so that every line of every process lands at the end.
  state.file = ::CreateFileW(
      path.value().c_str(), FILE_APPEND_DATA,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void WriteHistoryLine(base::ValueDict record) {
  HistoryState& state = State();
  base::AutoLock hold(state.lock);
  if (state.file == INVALID_HANDLE_VALUE) {
    VLOG(1) << "Failed to write history event: logging not initialized";
    return;
  }
  std::optional<std::string> line = base::ValueToJson(record, 200);
  if (!line) {
    VLOG(1) << "Failed to write history event: JSON serialization failed";
    return;
  }
  line->push_back('\n');
  DWORD written = 0;
  if (!::WriteFile(state.file, line->data(), static_cast<DWORD>(line->size()),
                   &written, nullptr)) {
    VLOG(1) << "Failed to write history event: "
            << logging::SystemErrorCodeToText(::GetLastError());
    return;
  }
  if (written != line->size()) {
    VLOG(1) << "Failed to write history event: unable to write complete "
               "JSON message. Wrote "
            << written << " out of " << line->size() << " bytes";
    return;
  }
  const std::string* type = record.FindString("eventType");
  const std::string* bound = record.FindString("bound");
  VLOG(2) << "Emitted a " << (type ? *type : "(unknown)") << " "
          << (bound ? *bound : "INSTANT") << " event to the history log";
}

std::string NextHistoryEventId() {
  return base::UnsignedIntToDecimalString(State().next_event_id.fetch_add(1));
}

std::string GetProcessToken() {
  static const std::string* const token =
      new std::string(base::EncodeBase64(base::RandomBytesString(16)));
  return *token;
}

HistoryEvent::HistoryEvent() : event_id_(NextHistoryEventId()) {}
HistoryEvent::~HistoryEvent() = default;

std::optional<base::ValueDict> HistoryEvent::BuildDict() const {
  base::ValueDict dict;
  dict.SetStringView("eventId", event_id_);
  dict.SetStringView("deviceUptime",
                     base::Int64ToDecimalString(
                         base::SystemUptime().InMicroseconds()));
  dict.SetInt("pid", static_cast<int32_t>(::GetCurrentProcessId()));
  dict.SetStringView("processToken", GetProcessToken());
  if (!errors_.empty()) {
    base::ValueList errors;
    for (const HistoryError& error : errors_) {
      base::ValueDict entry;
      entry.SetInt("category", error.category);
      entry.SetInt("code", error.code);
      entry.SetInt("extracode1", error.extracode1);
      errors.Append(base::Value(std::move(entry)));
    }
    dict.SetValue("errors", base::Value(std::move(errors)));
  }
  return AddFields(std::move(dict));
}

void HistoryEvent::Write() const {
  std::optional<base::ValueDict> record = BuildDict();
  if (record) WriteHistoryLine(std::move(*record));
}

UpdaterProcessStartEvent::UpdaterProcessStartEvent() = default;
UpdaterProcessStartEvent::~UpdaterProcessStartEvent() = default;

UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetCommandLine(
    std::string command_line) {
  command_line_ = std::move(command_line);
  return *this;
}
UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetTimestamp(
    base::Time timestamp) {
  timestamp_ = timestamp;
  return *this;
}
UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetUpdaterVersion(
    std::string version) {
  updater_version_ = std::move(version);
  return *this;
}
UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetScope(
    UpdaterScope scope) {
  scope_ = scope;
  return *this;
}
UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetOsPlatform(
    std::string platform) {
  os_platform_ = std::move(platform);
  return *this;
}
UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetOsArchitecture(
    std::string architecture) {
  os_architecture_ = std::move(architecture);
  return *this;
}
UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetUpdaterArchitecture(
    std::string architecture) {
  updater_architecture_ = std::move(architecture);
  return *this;
}
UpdaterProcessStartEvent& UpdaterProcessStartEvent::SetParentPid(int32_t pid) {
  parent_pid_ = pid;
  return *this;
}

std::optional<base::ValueDict> UpdaterProcessStartEvent::AddFields(
    base::ValueDict dict) const {
  dict.SetStringView("eventType", "UPDATER_PROCESS");
  dict.SetStringView("bound", "START");
  if (command_line_) dict.SetStringView("commandLine", *command_line_);
  if (timestamp_) dict.SetValue("timestamp", TimeValue(*timestamp_));
  if (updater_version_) dict.SetStringView("updaterVersion", *updater_version_);
  if (scope_) {
    dict.SetStringView("scope",
                       *scope_ == UpdaterScope::kSystem ? "SYSTEM" : "USER");
  }
  if (os_platform_) dict.SetStringView("osPlatform", *os_platform_);
  if (os_architecture_) dict.SetStringView("osArchitecture", *os_architecture_);
  if (updater_architecture_)
    dict.SetStringView("updaterArchitecture", *updater_architecture_);
  if (parent_pid_) dict.SetInt("parentPid", *parent_pid_);
  return dict;
}

UpdaterProcessEndEvent::UpdaterProcessEndEvent() = default;
UpdaterProcessEndEvent::~UpdaterProcessEndEvent() = default;

UpdaterProcessEndEvent& UpdaterProcessEndEvent::SetExitCode(int32_t exit_code) {
  exit_code_ = exit_code;
  return *this;
}

std::optional<base::ValueDict> UpdaterProcessEndEvent::AddFields(
    base::ValueDict dict) const {
  dict.SetStringView("eventType", "UPDATER_PROCESS");
  dict.SetStringView("bound", "END");
  if (exit_code_) dict.SetInt("exitCode", *exit_code_);
  return dict;
}

}  // namespace updater
