#ifndef UPDATER_EVENT_HISTORY_H_
#define UPDATER_EVENT_HISTORY_H_

// The history file updater_history.jsonl: one JSON object per line, shared
// by every process of a scope. A process opens it once (InitHistoryLogging)
// right after logging; records are fire-and-forget, and every failure is
// only logged.
//
// Every record carries "eventId", "deviceUptime", "pid", "processToken",
// "errors" (when there are any), "eventType" and "bound", then the fields of
// its type. A writer makes a builder of one of the types below, fills it
// with chained setters and calls its WriteAsync:
//
//   AppCommandEndEvent end =
//       AppCommandStartEvent().SetAppId(app_id).WriteAsyncAndReturnEnd();
//   ...
//   end.SetExitCode(code).WriteAsync();
//
// A START and its END carry the same "eventId". A builder whose required
// field is missing writes nothing; it logs why and requests at most one
// diagnostic dump a day per event type.
//
// Builders are movable values used on one sequence; the file functions may
// be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/location.h"
#include "base/time/time.h"
#include "base/values.h"
#include "updater/update_service.h"
#include "updater/util/updater_scope.h"

namespace updater {

// The history file is moved aside at start-up when it is larger than this.
inline constexpr int64_t kHistoryFileSizeLimit = 1024 * 1024;

// Opens the scope's history file, rotating it when it is above the limit.
// Without a path the history stays closed for the process.
void InitHistoryLogging(UpdaterScope scope);

// Under the history lock: closes an open file, moves the file to ".old"
// when it is larger than `size_limit`, and opens it for appending. In the
// system scope the file is made readable by everyone, so that users can
// read what the machine's updater did.
void OpenHistoryLogFile(const base::FilePath& path, int64_t size_limit,
                        UpdaterScope scope);

// Writes `record` as one line, in one write call, after every record an
// earlier event of the process queued for the pool.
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

// The base of every record builder. Construction takes the next event id.
class HistoryEvent {
 public:
  HistoryEvent(const HistoryEvent&) = delete;
  HistoryEvent& operator=(const HistoryEvent&) = delete;
  HistoryEvent(HistoryEvent&&) = default;
  HistoryEvent& operator=(HistoryEvent&&) = default;
  virtual ~HistoryEvent();

  const std::string& event_id() const { return event_id_; }
  // An END record takes the id of its START.
  void set_event_id(std::string event_id) { event_id_ = std::move(event_id); }
  const std::vector<HistoryError>& errors() const { return errors_; }
  void AddError(const HistoryError& error) { errors_.push_back(error); }

  // The common fields, then the type's own; nothing when the type refuses.
  std::optional<base::ValueDict> BuildDict() const;

  // Builds the record and writes it on the calling thread. Only for the
  // process's own start and end, when no thread pool runs.
  void Write() const;

 protected:
  HistoryEvent();

  // Adds "eventType", "bound" and the type's own fields.
  virtual std::optional<base::ValueDict> AddFields(
      base::ValueDict dict) const = 0;

  // Builds the record here and posts its writing to the thread pool. A
  // refused record requests a dump throttled per `location`, so each type
  // passes its own.
  void WriteAsyncFrom(const base::Location& location) const;

 private:
  std::string event_id_;
  std::vector<HistoryError> errors_;
};

// Why the updater removes an app or itself.
enum class UninstallReason : int32_t {
  kUninstalled = 0,
  kUserNotAnOwner = 1,
  kNoAppsRemain = 2,
  kNeverHadApps = 3,
};

// One app in a PERSISTED_DATA record.
struct RegisteredApp {
  std::string app_id;
  std::string version;
  std::optional<std::string> cohort;
  std::optional<std::string> brand_code;
};

class InstallEndEvent : public HistoryEvent {
 public:
  InstallEndEvent() = default;
  InstallEndEvent& SetVersion(std::string version);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::optional<std::string> version_;
};

// appId is required.
class InstallStartEvent : public HistoryEvent {
 public:
  InstallStartEvent() = default;
  InstallStartEvent& SetAppId(std::string app_id);
  void WriteAsync() const;
  InstallEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::string app_id_;
};

class UninstallEndEvent : public HistoryEvent {
 public:
  UninstallEndEvent() = default;
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;
};

// appId, version and reason are all required.
class UninstallStartEvent : public HistoryEvent {
 public:
  UninstallStartEvent() = default;
  UninstallStartEvent& SetAppId(std::string app_id);
  UninstallStartEvent& SetVersion(std::string version);
  UninstallStartEvent& SetReason(UninstallReason reason);
  void WriteAsync() const;
  UninstallEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::string app_id_;
  std::string version_;
  std::optional<UninstallReason> reason_;
};

// "qualified" is always written (false unless set).
class QualifyEndEvent : public HistoryEvent {
 public:
  QualifyEndEvent() = default;
  QualifyEndEvent& SetQualified(bool qualified);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  bool qualified_ = false;
};

class QualifyStartEvent : public HistoryEvent {
 public:
  QualifyStartEvent() = default;
  void WriteAsync() const;
  QualifyEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;
};

// "activated" is always written (false unless set).
class ActivateEndEvent : public HistoryEvent {
 public:
  ActivateEndEvent() = default;
  ActivateEndEvent& SetActivated(bool activated);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  bool activated_ = false;
};

class ActivateStartEvent : public HistoryEvent {
 public:
  ActivateStartEvent() = default;
  void WriteAsync() const;
  ActivateEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;
};

// A summary of the persisted data, written once each time it is made.
class PersistedDataEvent : public HistoryEvent {
 public:
  PersistedDataEvent() = default;
  PersistedDataEvent& SetEulaRequired(bool eula_required);
  PersistedDataEvent& SetLastChecked(base::Time last_checked);
  PersistedDataEvent& SetLastStarted(base::Time last_started);
  PersistedDataEvent& AddRegisteredApp(const RegisteredApp& app);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  bool eula_required_ = false;
  std::optional<base::Time> last_checked_;
  std::optional<base::Time> last_started_;
  std::vector<RegisteredApp> registered_apps_;
};

class PostRequestEndEvent : public HistoryEvent {
 public:
  PostRequestEndEvent() = default;
  PostRequestEndEvent& SetResponse(std::string response);
  // The response body's full length, written as "response_length" when the
  // response text holds only part of it.
  PostRequestEndEvent& SetResponseLength(uint64_t length);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::optional<std::string> response_;
  std::optional<uint64_t> response_length_;
};

// request is required.
class PostRequestStartEvent : public HistoryEvent {
 public:
  PostRequestStartEvent() = default;
  PostRequestStartEvent& SetRequest(std::string request);
  void WriteAsync() const;
  PostRequestEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::string request_;
};

// A non-empty policySet is required.
class LoadPolicyEndEvent : public HistoryEvent {
 public:
  LoadPolicyEndEvent() = default;
  // Keeps a deep copy.
  LoadPolicyEndEvent& SetPolicySet(const base::ValueDict& policy_set);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  base::ValueDict policy_set_;
};

class LoadPolicyStartEvent : public HistoryEvent {
 public:
  LoadPolicyStartEvent() = default;
  void WriteAsync() const;
  LoadPolicyEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;
};

class UpdateEndEvent : public HistoryEvent {
 public:
  UpdateEndEvent() = default;
  UpdateEndEvent& SetNextVersion(std::string next_version);
  // Notes the state with the monotonic clock's reading now.
  UpdateEndEvent& AddUpdateState(UpdateService::UpdateState::State state);
  UpdateEndEvent& SetResult(UpdateService::Result result);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::optional<std::string> next_version_;
  std::vector<std::pair<base::TimeDelta, UpdateService::UpdateState::State>>
      update_states_;
  std::optional<UpdateService::Result> result_;
};

class UpdateStartEvent : public HistoryEvent {
 public:
  UpdateStartEvent() = default;
  UpdateStartEvent& SetAppId(std::string app_id);
  UpdateStartEvent& SetPriority(UpdateService::Priority priority);
  void WriteAsync() const;
  UpdateEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::optional<std::string> app_id_;
  std::optional<UpdateService::Priority> priority_;
};

// The start of every updater process. The program entry pairs it with the
// end by hand (NextHistoryEventId) and writes both with Write.
class UpdaterProcessStartEvent : public HistoryEvent {
 public:
  UpdaterProcessStartEvent() = default;

  UpdaterProcessStartEvent& SetCommandLine(std::string command_line);
  UpdaterProcessStartEvent& SetTimestamp(base::Time timestamp);
  UpdaterProcessStartEvent& SetUpdaterVersion(std::string version);
  UpdaterProcessStartEvent& SetScope(UpdaterScope scope);
  UpdaterProcessStartEvent& SetOsPlatform(std::string platform);
  UpdaterProcessStartEvent& SetOsArchitecture(std::string architecture);
  UpdaterProcessStartEvent& SetUpdaterArchitecture(std::string architecture);
  UpdaterProcessStartEvent& SetParentPid(int32_t pid);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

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
  UpdaterProcessEndEvent() = default;

  UpdaterProcessEndEvent& SetExitCode(int32_t exit_code);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::optional<int32_t> exit_code_;
};

class AppCommandEndEvent : public HistoryEvent {
 public:
  AppCommandEndEvent() = default;
  AppCommandEndEvent& SetExitCode(int32_t exit_code);
  AppCommandEndEvent& SetOutput(std::string output);
  void WriteAsync() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::optional<int32_t> exit_code_;
  std::optional<std::string> output_;
};

// appId is required.
class AppCommandStartEvent : public HistoryEvent {
 public:
  AppCommandStartEvent() = default;
  AppCommandStartEvent& SetAppId(std::string app_id);
  AppCommandStartEvent& SetCommandLine(std::string command_line);
  void WriteAsync() const;
  AppCommandEndEvent WriteAsyncAndReturnEnd() const;

 protected:
  std::optional<base::ValueDict> AddFields(base::ValueDict dict) const override;

 private:
  std::string app_id_;
  std::optional<std::string> command_line_;
};

}  // namespace updater

#endif  // UPDATER_EVENT_HISTORY_H_
