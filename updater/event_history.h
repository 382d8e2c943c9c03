#ifndef UPDATER_EVENT_HISTORY_H_
#define UPDATER_EVENT_HISTORY_H_

// The history file updater_history.jsonl: one JSON object per line, shared
// by every process of a scope. A process opens it once (InitHistoryLogging)
// right after logging; records are fire-and-forget, and every failure is
// only logged.
//
// Every record carries "eventId", "deviceUptime", "pid", "processToken",
// "errors" (when there are any), "eventType" and "bound", then the fields of
// its type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "base/values.h"
#include "updater/util/updater_scope.h"

namespace updater {

// Opens the scope's history file, rotating it when it is above 1 MiB.
// Without a path the history stays closed for the process.
void InitHistoryLogging(UpdaterScope scope);

// Under the history lock: closes an open file, moves the file to ".old"
// when it is larger than `size_limit`, and opens it for appending.
void OpenHistoryLogFile(const base::FilePath& path, int64_t size_limit);

// Writes `record` as one line.
void WriteHistoryLine(base::ValueDict record);

// "0", "1", ...: unique within the process.
std::string NextHistoryEventId();

// 16 random bytes in Base64, the same for every record of the process.
std::string GetProcessToken();

// One error of an event: the error triple.
struct HistoryError {
  int32_t category = 0;
  int32_t code = 0;
  int32_t extracode1 = 0;
};

// The base of every record builder.
class HistoryEvent {
 public:
  HistoryEvent();
  HistoryEvent(const HistoryEvent&) = delete;
  HistoryEvent& operator=(const HistoryEvent&) = delete;
  virtual ~HistoryEvent();

  const std::string& event_id() const { return event_id_; }
  // An END record takes the id of its START.
  void set_event_id(std::string event_id) { event_id_ = std::move(event_id); }
  void AddError(const HistoryError& error) { errors_.push_back(error); }

  // The common fields, then the type's own; nothing when the type refuses.
  std::optional<base::ValueDict> BuildDict() const;

  // Builds the record and writes it on the calling thread.
  void Write() const;

 protected:
  // Adds "eventType", "bound" and the type's own fields.
  virtual std::optional<base::ValueDict> AddFields(
      base::ValueDict dict) const = 0;

 private:
  std::string event_id_;
  std::vector<HistoryError> errors_;
};

// The start of every updater process.
class UpdaterProcessStartEvent : public HistoryEvent {
 public:
  UpdaterProcessStartEvent();
  ~UpdaterProcessStartEvent() override;

  UpdaterProcessStartEvent& SetCommandLine(std::string command_line);
  UpdaterProcessStartEvent& SetTimestamp(base::Time timestamp);
  UpdaterProcessStartEvent& SetUpdaterVersion(std::string version);
  UpdaterProcessStartEvent& SetScope(UpdaterScope scope);
  UpdaterProcessStartEvent& SetOsPlatform(std::string platform);
  UpdaterProcessStartEvent& SetOsArchitecture(std::string architecture);
  UpdaterProcessStartEvent& SetUpdaterArchitecture(std::string architecture);
  UpdaterProcessStartEvent& SetParentPid(int32_t pid);

 protected:
  std::optional<base::ValueDict> AddFields(
      base::ValueDict dict) const override;

 private:
  std::optional<std::string> command_line_;
  std::optional<base::Time> timestamp_;
  std::optional<std::string> updater_version_;
  std::optional<UpdaterScope> scope_;
  std::optional<std::string> os_platform_;
  std::optional<std::string> os_architecture_;
  std::optional<std::string> updater_architecture_;
  std::optional<int32_t> parent_pid_;
};

// The end of every updater process, with its exit code.
class UpdaterProcessEndEvent : public HistoryEvent {
 public:
  UpdaterProcessEndEvent();
  ~UpdaterProcessEndEvent() override;

  UpdaterProcessEndEvent& SetExitCode(int32_t exit_code);

 protected:
  std::optional<base::ValueDict> AddFields(
      base::ValueDict dict) const override;

 private:
  std::optional<int32_t> exit_code_;
};

}  // namespace updater

#endif  // UPDATER_EVENT_HISTORY_H_
