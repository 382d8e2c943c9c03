/*
 * Keeps a per-scope history file of JSON lines and builds the records written to it. A builder
 * takes a process-unique id when constructed; BuildDict adds the common fields and then calls the
 * type's AddFields, which may refuse by returning nothing. WriteAsyncFrom queues the built record
 * in the shared HistoryState and posts WritePendingHistoryLines to the pool, while Write queues
 * and drains on the calling thread. Either drain takes every queued record under the file lock and
 * appends each as one line. OpenHistoryLogFile must run first, through InitHistoryLogging; until
 * it opens a file, every record is logged and dropped.
 */
#include "updater/event_history.h"

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/string_number_conversions.h"
#include "base/synchronization/lock.h"
#include "base/task/thread_pool.h"
#include "updater/util/updater_paths.h"

// A verbose line with the thread's last Windows error appended.
#define HISTORY_VPLOG(level)                                            \
  NORV_LAZY_STREAM(                                                     \
      ::logging::SystemErrorLogMessage(__FILE__, __LINE__, -(level),    \
                                       ::logging::GetLastSystemError()) \
          .Stream(),                                                    \
      VLOG_IS_ON(level))

namespace updater {
namespace {

// Read data, attributes, extended attributes, read control, synchronise.
constexpr DWORD kEveryoneReadAccess = 0x120089;
// Nesting limit passed to the JSON writer. A record nested deeper fails to serialise and is
// dropped. Of the builders here, only policySet carries nesting supplied by the caller.
constexpr int kJsonDepthLimit = 200;
// One day, passed with each dump request for a refused record, so that each call site asks for at
// most one dump in that span.
constexpr base::TimeDelta kDumpThrottle = base::TimeDelta::FromSeconds(86400);

// The one set of history state for the process, reached only through State(). Code that holds both
// locks takes lock first and pending_lock second; QueueHistoryLine takes only pending_lock, so the
// two locks are never taken in the other order.
struct HistoryState {
  // Held while the file is opened and while lines are taken and written.
  base::Lock lock;
  // Opened for appending only; stays invalid until OpenHistoryLogFile succeeds, and every write
  // checks it.
  base::File file;
  // Kept so that EndsInsideALine can open a separate read handle on the same file.
  base::FilePath path;
  // Until a line of ours lands whole, the file may end inside a line that
  // a process cut short (ended in a write, a full disk); the next line
  // must not be glued to it.
  bool tail_unchecked = false;
  // Incremented without either lock. As a uint32_t it wraps to 0 after 4294967295.
  std::atomic<uint32_t> next_event_id{0};
  // The records not yet written, in the order their events were written:
  // a writer on any pool thread takes them all, so that a process's lines
  // reach the file in that order (an end never before its start).
  base::Lock pending_lock;
  std::vector<base::ValueDict> pending;
};

// Lives for the whole process; never destroyed.
HistoryState& State() {
  static HistoryState* const state = new HistoryState();
  return *state;
}

// Whole microseconds as decimal text, for example 1.5 seconds gives "1500000".
std::string MicrosecondsText(base::TimeDelta delta) {
  return base::Int64ToDecimalString(delta.InMicroseconds());
}

// Microseconds since the Windows epoch, as decimal text, so the value does not depend on the local
// time zone.
std::string TimeText(base::Time time) {
  return MicrosecondsText(time.ToDeltaSinceWindowsEpoch());
}

// The text of an enumeration value; `fallback` for one outside the table.
template <typename Enum, size_t N>
std::string_view EnumText(Enum value, const std::string_view (&texts)[N],
                          std::string_view fallback) {
  // Casts the enumeration to its underlying integer and uses it as a table index. For example,
  // UninstallReason 2 gives "NO_APPS_REMAIN".
  const auto index = static_cast<int32_t>(value);
  // Negative values and values past the end of the table fall back. With the four uninstall texts,
  // both -1 and 4 give `fallback`.
  if (index < 0 || static_cast<size_t>(index) >= N) return fallback;
  return texts[index];
}

// Each of these tables is indexed by the enumeration's integer value, so each entry must stay at
// the position of the value it names.
constexpr std::string_view kUninstallReasonTexts[] = {
    "UNINSTALLED", "USER_NOT_AN_OWNER", "NO_APPS_REMAIN", "NEVER_HAD_APPS"};
constexpr std::string_view kPriorityTexts[] = {"UNKNOWN", "BACKGROUND",
                                               "FOREGROUND"};
// "UNKOWN" is how readers of the history have always seen it.
constexpr std::string_view kStateTexts[] = {
    "UNKOWN",           "NOT_STARTED", "CHECKING_FOR_UPDATES",
    "UPDATE_AVAILABLE", "DOWNLOADING", "INSTALLING",
    "UPDATED",          "NO_UPDATE",   "UPDATE_ERROR",
    "DECOMPRESSING",    "PATCHING"};
constexpr std::string_view kResultTexts[] = {"SUCCESS",
                                             "UPDATE_IN_PROGRESS",
                                             "UPDATE_CANCELED",
                                             "RETRY_LATER",
                                             "SERVICE_FAILED",
                                             "UPDATE_CHECK_FAILED",
                                             "APP_NOT_FOUND",
                                             "INVALID_ARGUMENT",
                                             "INACTIVE",
                                             "IPC_CONNECTION_FAILED",
                                             "INSTALL_FAILED",
                                             "PERMISSION_DENIED",
                                             "UNKNOWN",
                                             "SERVICE_STOPPED",
                                             "EULA_REQUIRED_OR_OEM_MODE",
                                             "FETCH_POLICIES_FAILED"};

// Sets the two keys that every record type writes; a key already present is overwritten.
base::ValueDict WithTypeAndBound(base::ValueDict dict, std::string_view type,
                                 std::string_view bound) {
  dict.SetStringView("eventType", type);
  dict.SetStringView("bound", bound);
  return dict;
}

// Lets everyone read the system scope's file; the file stays open either
// way.
void GrantEveryoneRead(const base::FilePath& path) {
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // This call returns its error code instead of setting the thread's last error. Each failure
  // branch below calls SetLastError so that HISTORY_VPLOG can append the error. On success,
  // `old_dacl` points inside `descriptor`, so only `descriptor` is freed.
  DWORD error = ::GetNamedSecurityInfoW(
      path.value().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
      nullptr, &old_dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    HISTORY_VPLOG(1) << "Failed to read security descriptor for "
                     << path.AsUtf8();
    return;
  }
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  PACL new_dacl = nullptr;
  // Builds the well-known Everyone SID, which has one subauthority. This call sets the last error
  // itself on failure.
  if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0,
                                  0, 0, &everyone)) {
    HISTORY_VPLOG(1) << "Failed to grant read access to " << path.AsUtf8();
    ::LocalFree(descriptor);
    return;
  }
  EXPLICIT_ACCESSW access = {};
  access.grfAccessPermissions = kEveryoneReadAccess;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  // Merges one grant entry into the file's current DACL. The existing entries are kept, and the
  // merged list is returned in a new buffer that must be freed with LocalFree.
  error = ::SetEntriesInAclW(1, &access, old_dacl, &new_dacl);
  if (error != ERROR_SUCCESS) {
    ::SetLastError(error);
    HISTORY_VPLOG(1) << "Failed to grant read access to " << path.AsUtf8();
  } else {
    error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.value().c_str()),
                                    SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, new_dacl, nullptr);
    if (error != ERROR_SUCCESS) {
      ::SetLastError(error);
      HISTORY_VPLOG(1) << "Failed to write security descriptor for "
                       << path.AsUtf8();
    }
  }
  // `new_dacl` is set only when SetEntriesInAclW succeeded.
  if (new_dacl) ::LocalFree(new_dacl);
  ::FreeSid(everyone);
  ::LocalFree(descriptor);
}

}  // namespace

void InitHistoryLogging(UpdaterScope scope) {
  // Without a path, the file stays invalid, and every later write is logged and dropped.
  const std::optional<base::FilePath> path = GetHistoryLogFilePath(scope);
  if (!path) {
    VLOG(1) << "Failed to get history event log file path. History event "
               "logging will be disabled.";
    return;
  }
  OpenHistoryLogFile(*path, kHistoryFileSizeLimit, scope);
}

void OpenHistoryLogFile(const base::FilePath& path, int64_t size_limit,
                        UpdaterScope scope) {
  HistoryState& state = State();
  // Holding the file lock keeps pool writers from appending while the handle is swapped or the
  // file is moved.
  base::AutoLock hold(state.lock);
  // Drops any earlier handle, so that a repeat call reopens the file and the move below does not
  // act on a file this process still holds.
  state.file.Close();
  if (const std::optional<int64_t> size = base::GetFileSizeOptional(path);
      size && std::max<int64_t>(*size, 0) > size_limit) {
    const base::FilePath old = path.AddExtension(L".old");
    // Only one earlier copy is kept, and it must be gone before the move can take its name.
    base::DeleteFileOrEmptyDir(old);
    // If the move fails, the large file stays in place and the history keeps appending to it.
    if (!base::MovePath(path, old))
      HISTORY_VPLOG(1) << "Failed to rotate event history log";
  }
  // Append-only, so that every line of every process lands at the end.
  state.file =
      base::File(path, base::File::FLAG_OPEN_ALWAYS | base::File::FLAG_APPEND |
                           base::File::FLAG_SHARE_DELETE);
  // Opening the file does not show whether another process left a cut line at its end, so the
  // first write checks the tail.
  state.path = path;
  state.tail_unchecked = true;
  // Runs on every open in the system scope. A failure is only logged, and the file stays open for
  // writing.
  if (scope == UpdaterScope::kSystem) GrantEveryoneRead(path);
}

namespace {

// Whether the file at `path` is not empty and its last byte is not a line
// feed. The history's own handle can only append, so this reads through a
// handle of its own; a file it cannot read counts as whole.
bool EndsInsideALine(const base::FilePath& path) {
  base::File file(path, base::File::FLAG_OPEN_EXISTING | base::File::FLAG_READ |
                            base::File::FLAG_SHARE_DELETE);
  // A file that cannot be opened counts as whole, so no extra line feed is added.
  if (!file.IsValid()) return false;
  const int64_t length = file.GetLength();
  // An empty file, or a seek that fails, also counts as whole.
  if (length <= 0 || file.Seek(base::File::FROM_BEGIN, length - 1) < 0) {
    return false;
  }
  // Starting with a line feed means a failed or short read also counts as whole.
  char last = '\n';
  return file.ReadAtCurrentPos(&last, 1) == 1 && last != '\n';
}

// The caller must hold state.lock. The record is taken by value, so its fields can still be read
// after serialisation.
void WriteHistoryLineLocked(HistoryState& state, base::ValueDict record) {
  if (!state.file.IsValid()) {
    VLOG(1) << "Failed to write history event: logging not initialized";
    return;
  }
  // Any serialisation failure drops the record.
  std::optional<std::string> line = base::ValueToJson(record, kJsonDepthLimit);
  if (!line) {
    VLOG(1) << "Failed to write history event: JSON serialization failed";
    return;
  }
  line->push_back('\n');
  // For example, if the file ends in "{"a":1 with no line feed, the line becomes a line feed
  // followed by the record and its own line feed. The cut fragment then stays on a line of its
  // own.
  if (state.tail_unchecked && EndsInsideALine(state.path)) {
    line->insert(line->begin(), '\n');
  }
  // One call, so that a line of another process never lands inside it.
  const int written = state.file.WriteAtCurrentPos(
      line->data(), static_cast<int>(std::min<size_t>(line->size(), INT_MAX)));
  // A failed or short write may leave a cut line of our own behind.
  state.tail_unchecked =
      written < 0 || static_cast<size_t>(written) != line->size();
  if (written < 0) {
    HISTORY_VPLOG(1) << "Failed to write history event";
    return;
  }
  if (state.tail_unchecked) {
    VLOG(1) << "Failed to write history event: unable to write complete "
               "JSON message. Wrote "
            << written << " out of " << line->size() << " bytes";
    return;
  }
  // Reads from `record`, which serialisation left in place, only to name the event in the verbose
  // log.
  const std::string* type = record.FindString("eventType");
  const std::string* bound = record.FindString("bound");
  VLOG(2) << "Emitted a " << (type ? *type : "(unknown)") << " "
          << (bound ? *bound : "INSTANT") << " event to the history log";
}

// Only adds to the queue; the record waits until some drain runs.
void QueueHistoryLine(base::ValueDict record) {
  HistoryState& state = State();
  base::AutoLock hold(state.pending_lock);
  state.pending.push_back(std::move(record));
}

// Holding the file lock while swapping keeps queue order intact. Whichever drain runs first writes
// every queued record in order, and a later drain finds an empty queue. For example, if A and B
// are queued and B's task runs first, it writes A then B.
void WritePendingHistoryLines() {
  HistoryState& state = State();
  base::AutoLock hold(state.lock);
  std::vector<base::ValueDict> records;
  {
    base::AutoLock take(state.pending_lock);
    // Swapping the queue out lets new records be queued while this drain writes, without waiting
    // for the file lock.
    records.swap(state.pending);
  }
  for (base::ValueDict& record : records) {
    WriteHistoryLineLocked(state, std::move(record));
  }
}

}  // namespace

// Queues before draining, so that records queued earlier for the pool reach the file first.
void WriteHistoryLine(base::ValueDict record) {
  QueueHistoryLine(std::move(record));
  WritePendingHistoryLines();
}

std::string NextHistoryEventId() {
  // fetch_add returns the value before the increment, so the first id is "0". Two threads never
  // receive the same value until the counter wraps.
  return base::UnsignedIntToDecimalString(State().next_event_id.fetch_add(1));
}

std::string GetProcessToken() {
  // A function-local static is initialised once, even under concurrent first calls. 16 bytes
  // encode to 24 Base64 characters, ending in "==".
  static const std::string* const token =
      new std::string(base::EncodeBase64(base::RandomBytesString(16)));
  return *token;
}

// Every builder takes an id, even one that is never written or is refused. Ids in the file can
// therefore have gaps.
HistoryEvent::HistoryEvent() : event_id_(NextHistoryEventId()) {}
HistoryEvent::~HistoryEvent() = default;

// The uptime is read when the record is built, not when the builder was made or when the pool
// writes the line.
std::optional<base::ValueDict> HistoryEvent::BuildDict() const {
  base::ValueDict dict;
  dict.SetStringView("eventId", event_id_);
  dict.SetStringMove("deviceUptime", MicrosecondsText(base::SystemUptime()));
  // The process id is cast to int32_t to fit the integer value type.
  dict.SetInt("pid", static_cast<int32_t>(::GetCurrentProcessId()));
  dict.SetStringMove("processToken", GetProcessToken());
  // "errors" is left out when there are no errors, so readers must treat a missing key as an empty
  // list.
  if (!errors_.empty()) {
    base::ValueList errors;
    for (const HistoryError& error : errors_) {
      base::ValueDict entry;
      entry.SetInt("category", error.category);
      entry.SetInt("code", error.code);
      entry.SetInt("extracode1", error.extracode1);
      errors.AppendDict(std::move(entry));
    }
    dict.SetList("errors", std::move(errors));
  }
  // If AddFields refuses, the common fields built above are discarded and the caller gets nothing.
  return AddFields(std::move(dict));
}

void HistoryEvent::Write() const {
  std::optional<base::ValueDict> record = BuildDict();
  if (!record) {
    // FROM_HERE names this line, so every type written with Write shares one dump allowance.
    base::debug::DumpWithoutCrashing(FROM_HERE, kDumpThrottle);
    return;
  }
  WriteHistoryLine(std::move(*record));
}

void HistoryEvent::WriteAsyncFrom(const base::Location& location) const {
  // The record is built on the calling thread, so it reflects the builder's fields at this moment.
  std::optional<base::ValueDict> record = BuildDict();
  if (!record) {
    base::debug::DumpWithoutCrashing(location, kDumpThrottle);
    return;
  }
  // The record is queued before the task is posted; the task carries no record of its own. This is
  // what lets a drain keep the order in which events were written.
  QueueHistoryLine(std::move(*record));
  // MayBlock is needed because the drain opens, reads and writes the file.
  base::PostPoolTask(location, base::TaskTraits().WithMayBlock(),
                     base::BindOnce(&WritePendingHistoryLines));
}

// Each type's WriteAsync is a call site of its own, so that a refused type
// does not use up the dump allowance of another.
#define HISTORY_WRITE_ASYNC(Type) \
  void Type::WriteAsync() const { WriteAsyncFrom(FROM_HERE); }

// The END takes a fresh id when made, like any event, then the START's.
#define HISTORY_WRITE_ASYNC_AND_RETURN_END(Start, End) \
  End Start::WriteAsyncAndReturnEnd() const {          \
    WriteAsync();                                      \
    End end;                                           \
    end.set_event_id(event_id());                      \
    return end;                                        \
  }

// Each type below gets WriteAsync. The START types in the second group also get
// WriteAsyncAndReturnEnd, which writes the START and returns an END that already carries the
// START's id.
HISTORY_WRITE_ASYNC(InstallStartEvent)
HISTORY_WRITE_ASYNC(InstallEndEvent)
HISTORY_WRITE_ASYNC(UninstallStartEvent)
HISTORY_WRITE_ASYNC(UninstallEndEvent)
HISTORY_WRITE_ASYNC(QualifyStartEvent)
HISTORY_WRITE_ASYNC(QualifyEndEvent)
HISTORY_WRITE_ASYNC(ActivateStartEvent)
HISTORY_WRITE_ASYNC(ActivateEndEvent)
HISTORY_WRITE_ASYNC(PersistedDataEvent)
HISTORY_WRITE_ASYNC(PostRequestStartEvent)
HISTORY_WRITE_ASYNC(PostRequestEndEvent)
HISTORY_WRITE_ASYNC(LoadPolicyStartEvent)
HISTORY_WRITE_ASYNC(LoadPolicyEndEvent)
HISTORY_WRITE_ASYNC(UpdateStartEvent)
HISTORY_WRITE_ASYNC(UpdateEndEvent)
HISTORY_WRITE_ASYNC(UpdaterProcessStartEvent)
HISTORY_WRITE_ASYNC(UpdaterProcessEndEvent)
HISTORY_WRITE_ASYNC(AppCommandStartEvent)
HISTORY_WRITE_ASYNC(AppCommandEndEvent)

HISTORY_WRITE_ASYNC_AND_RETURN_END(InstallStartEvent, InstallEndEvent)
HISTORY_WRITE_ASYNC_AND_RETURN_END(UninstallStartEvent, UninstallEndEvent)
HISTORY_WRITE_ASYNC_AND_RETURN_END(QualifyStartEvent, QualifyEndEvent)
HISTORY_WRITE_ASYNC_AND_RETURN_END(ActivateStartEvent, ActivateEndEvent)
HISTORY_WRITE_ASYNC_AND_RETURN_END(PostRequestStartEvent, PostRequestEndEvent)
HISTORY_WRITE_ASYNC_AND_RETURN_END(LoadPolicyStartEvent, LoadPolicyEndEvent)
HISTORY_WRITE_ASYNC_AND_RETURN_END(UpdateStartEvent, UpdateEndEvent)
HISTORY_WRITE_ASYNC_AND_RETURN_END(AppCommandStartEvent, AppCommandEndEvent)

#undef HISTORY_WRITE_ASYNC
#undef HISTORY_WRITE_ASYNC_AND_RETURN_END

// INSTALL

InstallStartEvent& InstallStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

std::optional<base::ValueDict> InstallStartEvent::AddFields(
    base::ValueDict dict) const {
  // An empty app id refuses the record, so nothing is written and a dump may be requested.
  if (app_id_.empty()) {
    VLOG(1) << "Failed to build InstallStartEvent, app_id is empty";
    return std::nullopt;
  }
  dict = WithTypeAndBound(std::move(dict), "INSTALL", "START");
  dict.SetStringView("appId", app_id_);
  return dict;
}

InstallEndEvent& InstallEndEvent::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

std::optional<base::ValueDict> InstallEndEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "INSTALL", "END");
  // "version" is written only when set; an empty string that was set is still written.
  if (version_) dict.SetStringView("version", *version_);
  return dict;
}

// UNINSTALL

UninstallStartEvent& UninstallStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

UninstallStartEvent& UninstallStartEvent::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

UninstallStartEvent& UninstallStartEvent::SetReason(UninstallReason reason) {
  reason_ = reason;
  return *this;
}

std::optional<base::ValueDict> UninstallStartEvent::AddFields(
    base::ValueDict dict) const {
  // The three checks run in this order, so only the first missing field is logged.
  if (app_id_.empty()) {
    VLOG(1) << "Failed to build UninstallStartEvent, app_id is empty";
    return std::nullopt;
  }
  if (version_.empty()) {
    VLOG(1) << "Failed to build UninstallStartEvent, version is empty";
    return std::nullopt;
  }
  if (!reason_) {
    VLOG(1) << "Failed to build UninstallStartEvent, reason is empty";
    return std::nullopt;
  }
  dict = WithTypeAndBound(std::move(dict), "UNINSTALL", "START");
  dict.SetStringView("appId", app_id_);
  dict.SetStringView("version", version_);
  dict.SetStringView("reason",
                     EnumText(*reason_, kUninstallReasonTexts, "UNKNOWN"));
  return dict;
}

std::optional<base::ValueDict> UninstallEndEvent::AddFields(
    base::ValueDict dict) const {
  return WithTypeAndBound(std::move(dict), "UNINSTALL", "END");
}

// QUALIFY and ACTIVATE

std::optional<base::ValueDict> QualifyStartEvent::AddFields(
    base::ValueDict dict) const {
  return WithTypeAndBound(std::move(dict), "QUALIFY", "START");
}

QualifyEndEvent& QualifyEndEvent::SetQualified(bool qualified) {
  qualified_ = qualified;
  return *this;
}

std::optional<base::ValueDict> QualifyEndEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "QUALIFY", "END");
  // Written on every END, so an unset builder records false.
  dict.SetBool("qualified", qualified_);
  return dict;
}

std::optional<base::ValueDict> ActivateStartEvent::AddFields(
    base::ValueDict dict) const {
  return WithTypeAndBound(std::move(dict), "ACTIVATE", "START");
}

ActivateEndEvent& ActivateEndEvent::SetActivated(bool activated) {
  activated_ = activated;
  return *this;
}

std::optional<base::ValueDict> ActivateEndEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "ACTIVATE", "END");
  dict.SetBool("activated", activated_);
  return dict;
}

// PERSISTED_DATA

PersistedDataEvent& PersistedDataEvent::SetEulaRequired(bool eula_required) {
  eula_required_ = eula_required;
  return *this;
}

PersistedDataEvent& PersistedDataEvent::SetLastChecked(
    base::Time last_checked) {
  last_checked_ = last_checked;
  return *this;
}

PersistedDataEvent& PersistedDataEvent::SetLastStarted(
    base::Time last_started) {
  last_started_ = last_started;
  return *this;
}

PersistedDataEvent& PersistedDataEvent::AddRegisteredApp(
    const RegisteredApp& app) {
  registered_apps_.push_back(app);
  return *this;
}

std::optional<base::ValueDict> PersistedDataEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "PERSISTED_DATA", "INSTANT");
  // Written even when it was never set, so false may mean either unset or false.
  dict.SetBool("eulaRequired", eula_required_);
  if (last_checked_)
    dict.SetStringMove("lastChecked", TimeText(*last_checked_));
  if (last_started_)
    dict.SetStringMove("lastStarted", TimeText(*last_started_));
  if (!registered_apps_.empty()) {
    base::ValueList apps;
    for (const RegisteredApp& app : registered_apps_) {
      base::ValueDict entry;
      entry.SetStringView("appId", app.app_id);
      entry.SetStringView("version", app.version);
      // The optional app fields are left out when unset.
      if (app.cohort) entry.SetStringView("cohort", *app.cohort);
      if (app.brand_code) entry.SetStringView("brandCode", *app.brand_code);
      apps.AppendDict(std::move(entry));
    }
    dict.SetList("registeredApps", std::move(apps));
  }
  return dict;
}

// POST_REQUEST

PostRequestStartEvent& PostRequestStartEvent::SetRequest(std::string request) {
  request_ = std::move(request);
  return *this;
}

std::optional<base::ValueDict> PostRequestStartEvent::AddFields(
    base::ValueDict dict) const {
  // An empty request refuses the record, as if it were missing.
  if (request_.empty()) {
    VLOG(1) << "Failed to build PostRequestStartEvent, request is empty";
    return std::nullopt;
  }
  dict = WithTypeAndBound(std::move(dict), "POST_REQUEST", "START");
  dict.SetStringView("request", request_);
  return dict;
}

PostRequestEndEvent& PostRequestEndEvent::SetResponse(std::string response) {
  response_ = std::move(response);
  return *this;
}

PostRequestEndEvent& PostRequestEndEvent::SetResponseLength(uint64_t length) {
  response_length_ = length;
  return *this;
}

std::optional<base::ValueDict> PostRequestEndEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "POST_REQUEST", "END");
  // The length is independent of the response text; either may appear without the other.
  if (response_) dict.SetStringView("response", *response_);
  // A double holds any length a response can have exactly.
  if (response_length_) {
    dict.SetDouble("response_length", static_cast<double>(*response_length_));
  }
  return dict;
}

// LOAD_POLICY

std::optional<base::ValueDict> LoadPolicyStartEvent::AddFields(
    base::ValueDict dict) const {
  return WithTypeAndBound(std::move(dict), "LOAD_POLICY", "START");
}

LoadPolicyEndEvent& LoadPolicyEndEvent::SetPolicySet(
    const base::ValueDict& policy_set) {
  policy_set_ = policy_set.Clone();
  return *this;
}

std::optional<base::ValueDict> LoadPolicyEndEvent::AddFields(
    base::ValueDict dict) const {
  // An empty set, including one never set, refuses the record.
  if (policy_set_.IsEmpty()) {
    VLOG(1) << "Failed to build LoadPolicyEvent, policy_set is empty";
    return std::nullopt;
  }
  dict = WithTypeAndBound(std::move(dict), "LOAD_POLICY", "END");
  // AddFields is const, so the builder keeps its own copy and could build the record again.
  dict.SetDict("policySet", policy_set_.Clone());
  return dict;
}

// UPDATE

UpdateStartEvent& UpdateStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

UpdateStartEvent& UpdateStartEvent::SetPriority(
    UpdateService::Priority priority) {
  priority_ = priority;
  return *this;
}

std::optional<base::ValueDict> UpdateStartEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "UPDATE", "START");
  if (app_id_) dict.SetStringView("appId", *app_id_);
  if (priority_) {
    dict.SetStringView("priority",
                       EnumText(*priority_, kPriorityTexts, "UNKNOWN"));
  }
  return dict;
}

UpdateEndEvent& UpdateEndEvent::SetNextVersion(std::string next_version) {
  next_version_ = std::move(next_version);
  return *this;
}

UpdateEndEvent& UpdateEndEvent::AddUpdateState(
    UpdateService::UpdateState::State state) {
  // Each state is stamped with the uptime at the moment it is added. The list keeps the order of
  // the calls, and repeated states are kept.
  update_states_.emplace_back(base::SystemUptime(), state);
  return *this;
}

UpdateEndEvent& UpdateEndEvent::SetResult(UpdateService::Result result) {
  result_ = result;
  return *this;
}

std::optional<base::ValueDict> UpdateEndEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "UPDATE", "END");
  if (next_version_) dict.SetStringView("nextVersion", *next_version_);
  if (!update_states_.empty()) {
    base::ValueList states;
    for (const auto& [uptime, state] : update_states_) {
      base::ValueDict entry;
      entry.SetStringMove("deviceUptime", MicrosecondsText(uptime));
      // A state outside the table falls back to the same text as index 0.
      entry.SetStringView("state", EnumText(state, kStateTexts, "UNKOWN"));
      states.AppendDict(std::move(entry));
    }
    dict.SetList("updateStates", std::move(states));
  }
  if (result_)
    dict.SetStringView("result", EnumText(*result_, kResultTexts, "UNKNOWN"));
  return dict;
}

// UPDATER_PROCESS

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
  dict = WithTypeAndBound(std::move(dict), "UPDATER_PROCESS", "START");
  if (command_line_) dict.SetStringView("commandLine", *command_line_);
  if (timestamp_) dict.SetStringMove("timestamp", TimeText(*timestamp_));
  if (updater_version_) dict.SetStringView("updaterVersion", *updater_version_);
  if (scope_) {
    // Any scope other than kSystem is written as "USER".
    dict.SetStringView("scope",
                       *scope_ == UpdaterScope::kSystem ? "SYSTEM" : "USER");
  }
  if (os_platform_) dict.SetStringView("osPlatform", *os_platform_);
  if (os_architecture_) dict.SetStringView("osArchitecture", *os_architecture_);
  if (updater_architecture_)
    dict.SetStringView("updaterArchitecture", *updater_architecture_);
  // A parent pid of 0 is still written once set; only an unset one is left out.
  if (parent_pid_) dict.SetInt("parentPid", *parent_pid_);
  return dict;
}

UpdaterProcessEndEvent& UpdaterProcessEndEvent::SetExitCode(int32_t exit_code) {
  exit_code_ = exit_code;
  return *this;
}

std::optional<base::ValueDict> UpdaterProcessEndEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "UPDATER_PROCESS", "END");
  // An exit code of 0 is written once set; only an unset code is left out.
  if (exit_code_) dict.SetInt("exitCode", *exit_code_);
  return dict;
}

// APP_COMMAND

AppCommandStartEvent& AppCommandStartEvent::SetAppId(std::string app_id) {
  app_id_ = std::move(app_id);
  return *this;
}

AppCommandStartEvent& AppCommandStartEvent::SetCommandLine(
    std::string command_line) {
  command_line_ = std::move(command_line);
  return *this;
}

std::optional<base::ValueDict> AppCommandStartEvent::AddFields(
    base::ValueDict dict) const {
  // The command line is optional, but an empty app id refuses the record.
  if (app_id_.empty()) {
    VLOG(1) << "Failed to build AppCommandStartEvent, app_id is empty";
    return std::nullopt;
  }
  dict = WithTypeAndBound(std::move(dict), "APP_COMMAND", "START");
  dict.SetStringView("appId", app_id_);
  if (command_line_) dict.SetStringView("commandLine", *command_line_);
  return dict;
}

AppCommandEndEvent& AppCommandEndEvent::SetExitCode(int32_t exit_code) {
  exit_code_ = exit_code;
  return *this;
}

AppCommandEndEvent& AppCommandEndEvent::SetOutput(std::string output) {
  output_ = std::move(output);
  return *this;
}

std::optional<base::ValueDict> AppCommandEndEvent::AddFields(
    base::ValueDict dict) const {
  dict = WithTypeAndBound(std::move(dict), "APP_COMMAND", "END");
  // The exit code and output are independent; either may be left out.
  if (exit_code_) dict.SetInt("exitCode", *exit_code_);
  if (output_) dict.SetStringView("output", *output_);
  return dict;
}

}  // namespace updater
