/*
 * Keeps preferences in memory as one dictionary loaded from a JSON file and saves it back through
 * an ImportantFileWriter. ReadPrefs reads the file on the calling sequence, and ReadPrefsAsync
 * reads it on the file task runner; both end in OnFileRead, which picks the starting contents and
 * read-only state and then tells observers. Changes go through StoreAtDottedPath and
 * ReportValueChanged, which notify observers and call ScheduleWrite. ScheduleWrite either starts
 * the writer's timer or only marks a lossy change. At write time, the dictionary is cloned on the
 * owner sequence and rendered to JSON on the file task runner.
 */
#include "components/prefs/json_pref_store.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/hash.h"
#include "base/json/json_file_value_serializer.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"
#include "base/utf_string_conversions.h"

namespace prefs {
namespace {

// Renders `values` as compact JSON. Values that cannot be rendered (nested
// too deep) mean the store's own state is broken: the file on disk is
// moved aside so that the next start does not trip over it, and the
// process stops.
std::string RenderOrDie(const base::ValueDict& values,
                        const base::FilePath& path) {
  std::string text;
  if (!base::WriteValueAsJson(values, &text)) {
    base::MovePath(path, JsonPrefStore::GetBadCopyPath(path));
    LOG(FATAL) << "Failed to serialize preferences : " << path.AsUtf8();
  }
  return text;
}

}  // namespace

JsonPrefStore::JsonPrefStore(
    const base::FilePath& path,
    base::RefPtr<base::SequencedTaskRunner> file_task_runner, bool read_only)
    : path_(path),
      file_task_runner_(std::move(file_task_runner)),
      read_only_(read_only),
      writer_(path, file_task_runner_, kCommitInterval,
              GetHistogramSuffix(path)) {}

JsonPrefStore::~JsonPrefStore() {
  // Without callbacks, the commit hands any unwritten or lossy change to the file task runner
  // before the store goes.
  CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
}

// static
base::FilePath JsonPrefStore::GetBadCopyPath(const base::FilePath& path) {
  return path.ReplaceExtension(L"bad");
}

// static
std::string JsonPrefStore::GetHistogramSuffix(const base::FilePath& path) {
  std::string name = base::WideToUtf8(path.BaseName().value());
  // Spaces become underscores, so "Local State" matches "Local_State"; any other base name gives
  // the empty suffix.
  std::replace(name.begin(), name.end(), ' ', '_');
  for (std::string_view known : {"Secure_Preferences", "Preferences",
                                 "Local_State", "AccountPreferences"}) {
    if (name == known) return name;
  }
  return std::string();
}

void JsonPrefStore::AddObserver(PrefStore::Observer* observer) {
  observers_.push_back(observer);
}

void JsonPrefStore::RemoveObserver(PrefStore::Observer* observer) {
  std::erase(observers_, observer);
}

bool JsonPrefStore::HasObservers() const { return !observers_.empty(); }

bool JsonPrefStore::IsInitializationComplete() const { return initialized_; }

bool JsonPrefStore::GetValue(std::string_view key,
                             const base::Value** result) const {
  const base::Value* value = prefs_.FindByDottedPath(key);
  if (!value) return false;
  if (result) *result = value;
  return true;
}

// Returns a copy, so later changes do not show in it.
base::ValueDict JsonPrefStore::GetValues() const { return prefs_.Clone(); }

bool JsonPrefStore::GetMutableValue(std::string_view key,
                                    base::Value** result) {
  // The pointer edits prefs_ in place; no write is scheduled until ReportValueChanged or another
  // change calls ScheduleWrite.
  base::Value* value = prefs_.FindByDottedPath(key);
  if (!value) return false;
  if (result) *result = value;
  return true;
}

void JsonPrefStore::StoreAtDottedPath(std::string_view key, base::Value value) {
  // Unlike the dictionary's own dotted setter, anything in the way that is
  // not a dictionary is replaced.
  base::ValueDict* dict = &prefs_;
  std::string_view rest = key;
  // Walks every component before the last dot. For "a.b.c" with a.b holding 1: "a" is a dictionary
  // and is kept, "b" is an integer and becomes an empty dictionary, and then "c" is set in it.
  for (size_t dot = rest.find('.'); dot != std::string_view::npos;
       dot = rest.find('.')) {
    const std::string_view component = rest.substr(0, dot);
    base::Value* next = dict->Find(component);
    if (!next || !next->is_dict()) {
      next = dict->SetDict(component, base::ValueDict());
    }
    dict = &next->GetDict();
    rest = rest.substr(dot + 1);
  }
  // The part after the last dot, or the whole key if it has no dot.
  dict->SetValue(rest, std::move(value));
}

void JsonPrefStore::RecordSetValueSample(std::string_view key) const {
  // The mask clears the top bit, so the sample is a non-negative int32.
  const uint32_t hash = base::HashBytesSuperFast(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  base::RecordSparseSample("Prefs.JSonStore.SetValueKey",
                           static_cast<int32_t>(hash & 0x7fffffff));
}

void JsonPrefStore::SetValue(std::string_view key, base::Value value,
                             uint32_t flags) {
  const base::Value* old_value = prefs_.FindByDottedPath(key);
  // An equal value changes nothing: no notification, no write and no sample.
  if (old_value && *old_value == value) return;
  StoreAtDottedPath(key, std::move(value));
  ReportValueChanged(key, flags);
  RecordSetValueSample(key);
}

void JsonPrefStore::SetValueSilently(std::string_view key, base::Value value,
                                     uint32_t flags) {
  const base::Value* old_value = prefs_.FindByDottedPath(key);
  if (old_value && *old_value == value) return;
  StoreAtDottedPath(key, std::move(value));
  // Observers are not told, but the change is still written.
  ScheduleWrite(flags);
  RecordSetValueSample(key);
}

void JsonPrefStore::RemoveValue(std::string_view key, uint32_t flags) {
  // Observers are told, and a write is scheduled, only when something was actually removed.
  if (prefs_.RemoveByDottedPath(key)) ReportValueChanged(key, flags);
}

void JsonPrefStore::RemoveValuesByPrefixSilently(std::string_view prefix) {
  // Removes the dictionary entry at the dotted path `prefix` and schedules a write whether or not
  // anything was there.
  prefs_.RemoveByDottedPath(prefix);
  ScheduleWrite(0);
}

void JsonPrefStore::ReportValueChanged(std::string_view key, uint32_t flags) {
  // The list is copied so that an observer may add or remove observers while being notified.
  const std::vector<PrefStore::Observer*> observers = observers_;
  for (PrefStore::Observer* observer : observers) {
    observer->OnPrefValueChanged(key);
  }
  ScheduleWrite(flags);
}

bool JsonPrefStore::ReadOnly() const { return read_only_; }

PrefReadError JsonPrefStore::GetReadError() const { return read_error_; }

// static
JsonPrefStore::ReadResult JsonPrefStore::ReadFile(const base::FilePath& path) {
  ReadResult result;
  base::JsonFileDeserializer deserializer(path, kReadOptions);
  int code = base::JsonNoError;
  std::string message;
  std::unique_ptr<base::Value> value =
      deserializer.Deserialize(&code, &message);
  if (value) {
    if (value->is_dict()) {
      result.values = value->TakeDict();
    } else {
      result.error = PrefReadError::kJsonType;
    }
  } else if (code >= base::JsonAccessDenied && code <= base::JsonNoSuchFile) {
    // Codes in this range map onto PrefReadError by a fixed offset; the file stays in place.
    result.error = static_cast<PrefReadError>(code - 997);
  } else {
    // Any other failure is a parse error. The result is kJsonRepeat when a .bad copy already
    // existed.
    const base::FilePath bad = GetBadCopyPath(path);
    const bool bad_existed = base::PathExists(bad);
    LOG(ERROR) << "Preferences in " << path.AsUtf8()
               << " do not parse, moved aside: " << message;
    base::MovePath(path, bad);
    result.error =
        bad_existed ? PrefReadError::kJsonRepeat : PrefReadError::kJsonParse;
  }
  // Checked on every outcome; a missing folder overrides the error handling in OnFileRead.
  result.no_dir = !base::DirectoryExists(path.DirName());
  result.num_bytes_read = deserializer.last_read_size();
  return result;
}

void JsonPrefStore::OnFileRead(ReadResult result) {
  read_error_ = result.error;
  // Without the folder, read_error_ is recorded, but prefs_, initialized_ and the error delegate
  // are left untouched; observers hear false.
  if (result.no_dir) {
    const std::vector<PrefStore::Observer*> observers = observers_;
    for (PrefStore::Observer* observer : observers) {
      observer->OnInitializationCompleted(false);
    }
    return;
  }
  switch (result.error) {
    case PrefReadError::kJsonType:
    case PrefReadError::kAccessDenied:
    case PrefReadError::kFileOther:
    case PrefReadError::kFileLocked:
      // These outcomes leave a file the store must not overwrite, so it starts empty and
      // read-only.
      read_only_ = true;
      prefs_ = base::ValueDict();
      break;
    case PrefReadError::kNone:
      prefs_ = std::move(*result.values);
      break;
    // A missing file or a file moved aside leaves the store empty but writable, so the next write
    // creates the file.
    default:
      prefs_ = base::ValueDict();
      break;
  }
  initialized_ = true;
  // The delegate hears only about errors, and it hears before the observers.
  if (error_delegate_ && read_error_ != PrefReadError::kNone) {
    error_delegate_->OnError(read_error_);
  }
  const std::vector<PrefStore::Observer*> observers = observers_;
  for (PrefStore::Observer* observer : observers) {
    observer->OnInitializationCompleted(true);
  }
}

PrefReadError JsonPrefStore::ReadPrefs() {
  OnFileRead(ReadFile(path_));
  return read_error_;
}

void JsonPrefStore::ReadPrefsAsync(ReadErrorDelegate* delegate) {
  // The store takes ownership of `delegate`, replacing any earlier one.
  error_delegate_.reset(delegate);
  // Shared, so the file task fills the same object that the reply reads.
  auto result = std::make_shared<ReadResult>();
  file_task_runner_->PostTaskAndReply(
      FROM_HERE,
      base::BindOnce(
          [](base::FilePath path, std::shared_ptr<ReadResult> result) {
            *result = ReadFile(path);
          },
          path_, result),
      base::BindOnce(
          [](base::WeakPointer<JsonPrefStore> store,
             std::shared_ptr<ReadResult> result) {
            // If the store is gone by the time the reply runs, the read result is dropped.
            if (store) store->OnFileRead(std::move(*result));
          },
          weak_factory_.GetWeakPointer(), result));
}

void JsonPrefStore::ScheduleWrite(uint32_t flags) {
  // A read-only store keeps changes in memory only and never schedules a write.
  if (read_only_) return;
  // Lossy changes only set the flag; they reach disk with the next full write, a commit, or
  // SchedulePendingLossyWrites.
  if (flags & kLossyWriteFlag) {
    pending_lossy_write_ = true;
    return;
  }
  // Starts the writer's commit-interval timer on the owner sequence, or keeps the one already
  // running.
  writer_.ScheduleWriteWithBackgroundDataSerializer(this);
}

void JsonPrefStore::CommitPendingWrite(base::OnceClosure reply,
                                       base::OnceClosure done) {
  // This turns a pending lossy change into a scheduled write, so the commit includes it.
  if (pending_lossy_write_) writer_.ScheduleWrite(this);
  if (writer_.HasPendingWrite() && !read_only_) writer_.WritePendingNow();
  // `done` is queued on the file task runner after the write task, so it sees the written file.
  if (done) file_task_runner_->PostTask(FROM_HERE, std::move(done));
  if (reply) {
    // The empty task makes `reply` run back on this sequence once the file task runner has passed
    // the write.
    file_task_runner_->PostTaskAndReply(FROM_HERE, base::BindOnce([] {}),
                                        std::move(reply));
  }
}

void JsonPrefStore::SchedulePendingLossyWrites() {
  if (pending_lossy_write_) writer_.ScheduleWrite(this);
}

std::optional<std::string> JsonPrefStore::SerializeData() {
  // The snapshot taken here includes every lossy change, so none is pending any more.
  pending_lossy_write_ = false;
  return RenderOrDie(prefs_, path_);
}

base::BackgroundDataProducerCallback
JsonPrefStore::GetSerializedDataProducerForBackgroundSequence() {
  pending_lossy_write_ = false;
  // The clone is taken now on the owner sequence, so later changes cannot race with rendering on
  // the file sequence.
  return base::BindOnce(
      [](base::ValueDict values, base::FilePath path)
          -> std::optional<std::string> { return RenderOrDie(values, path); },
      prefs_.Clone(), path_);
}

}  // namespace prefs
