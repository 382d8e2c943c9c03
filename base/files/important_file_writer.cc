/*
 * Writes a file so that readers and crashes see either the old contents or the new ones. The data
 * goes to a temporary file named after the target in the same folder. It is written in chunks,
 * flushed and closed, then renamed over the target with retries, and a failure removes the
 * temporary file. ImportantFileWriter batches requests: ScheduleWrite stores the serializer and
 * starts a one-shot timer, and WritePendingNow serializes and posts ProduceAndWrite to the task
 * runner with everything bound into the task. ClearPendingWrite stops the timer and resets the
 * serializer together, so HasPendingWrite can simply ask the timer. Every metric is recorded under
 * the caller's suffix and again under ".All".
 */
#include "base/files/important_file_writer.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "base/check.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/metrics/histogram_functions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"

namespace base {
namespace {

// Each write call gets at most 8 MiB, so 20 MiB of data goes out as writes of 8, 8 and 4 MiB.
constexpr size_t kMaxWriteChunk = 8 * 1024 * 1024;
// Together with the delay below, a replace is tried at most 6 times, with up to 500 ms of sleeping
// in all.
constexpr int kReplaceRetries = 5;
constexpr int64_t kReplaceRetryDelayMs = 100;
// Recorded in the unsuffixed retry-count histogram for a write that never replaced, apart from the
// 0 to 5 that successful writes give.
constexpr int kNotReplacedRetryCount = 10;
// Eight attempts spaced 250 ms apart span up to 1.75 s after the first one.
constexpr int kDeleteTmpFileAttempts = 8;
constexpr int64_t kDeleteTmpFileRetryDelayMs = 250;

// Recorded values, so their numbers must stay fixed; 3 is the exclusive maximum they are recorded
// with.
enum ReplaceResult {
  kReplacedFirstTime = 0,
  kReplacedAfterRetries = 1,
  kNotReplaced = 2,
};

// ("ImportantFile.WriteDuration", "Prefs") gives "ImportantFile.WriteDuration.Prefs". An empty
// suffix returns the bare name, so the Record helpers then record under the bare name and under
// ".All".
std::string SuffixedName(std::string_view name, std::string_view suffix) {
  std::string full(name);
  if (!suffix.empty()) {
    full += '.';
    full += suffix;
  }
  return full;
}

// Records under the suffixed name and under the ".All" aggregate.
void RecordExactLinear(std::string_view name, std::string_view suffix,
                       int sample, int exclusive_maximum) {
  RecordExactLinearSample(SuffixedName(name, suffix).c_str(), sample,
                          exclusive_maximum);
  RecordExactLinearSample(SuffixedName(name, "All").c_str(), sample,
                          exclusive_maximum);
}

void RecordCounts(std::string_view name, std::string_view suffix, int count) {
  RecordCountsSample(SuffixedName(name, suffix).c_str(), count);
  RecordCountsSample(SuffixedName(name, "All").c_str(), count);
}

void RecordTimes(std::string_view name, std::string_view suffix,
                 TimeDelta sample) {
  RecordTimesSample(SuffixedName(name, suffix).c_str(), sample);
  RecordTimesSample(SuffixedName(name, "All").c_str(), sample);
}

bool DefaultReplaceFile(const FilePath& from, const FilePath& to,
                        File::Error* error) {
  // One rename over the target: a crash leaves the old file or the new one.
  // Replacing with a backup moves the target away first, and a crash
  // between its two renames leaves no file at all.
  if (::MoveFileExW(from.value().c_str(), to.value().c_str(),
                    MOVEFILE_REPLACE_EXISTING)) {
    return true;
  }
  // MoveFileExW does not fill `error`, so only this fallback can report one.
  return ReplaceFileW(from, to, error);
}

// The posted half of a write, on the writer's task runner; it no longer
// depends on the writer.
void ProduceAndWrite(const FilePath& path,
                     BackgroundDataProducerCallback producer,
                     OnceClosure before_write,
                     OnceCallback<void(bool)> after_write,
                     const ReplaceFileCallback& replace_file,
                     const std::string& histogram_suffix) {
  // The producer runs here on the task runner. No value returns before either callback, so the
  // callbacks only surround a write that is actually attempted.
  const std::optional<std::string> data = std::move(producer).Run();
  if (!data) return;
  if (before_write) std::move(before_write).Run();
  const bool written =
      WriteTextAtomically(path, *data, histogram_suffix, replace_file);
  if (after_write) std::move(after_write).Run(written);
}

// A leftover names the file it was written for, so that the folder tells
// whose it is and a clean-up removes only its own writer's.
std::wstring TemporaryPrefix(const FilePath& target) {
  // For a target "prefs.json" this gives "prefs.json.", which the temporary-file helper extends
  // with a UUID and ".tmp".
  return target.BaseName().value() + L".";
}

}  // namespace

// Scans only the target's own folder, without recursion, for files matching "<prefix>*.tmp".
void DeleteLeftoverTemporaryFiles(const FilePath& target) {
  const std::wstring prefix = TemporaryPrefix(target);
  constexpr std::wstring_view kSuffix = L".tmp";
  FileEnumerator walk(target.DirName(), false, FileEnumerator::TYPE_FILES,
                      prefix + L"*" + std::wstring(kSuffix));
  for (FilePath path = walk.Next(); !path.empty(); path = walk.Next()) {
    // The system's pattern match also looks at short names: check the
    // long one exactly.
    const std::wstring name = path.BaseName().value();
    // The length test requires a non-empty middle, so "prefs.json..tmp" is skipped before any
    // parsing.
    if (name.size() <= prefix.size() + kSuffix.size() ||
        !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    // "prefs.json.<uuid>.tmp" yields the UUID. "prefs.json.notes.tmp" yields "notes", which
    // ParseUuid rejects with an empty result, so that file is kept.
    const std::wstring_view uuid = std::wstring_view(name).substr(
        prefix.size(), name.size() - prefix.size() - kSuffix.size());
    if (ParseUuid(WideToUtf8(uuid)).empty()) continue;
    // A writer still at work holds its file open without sharing, so the
    // deletion fails and leaves it be.
    DeleteFileOrEmptyDir(path);
  }
}

// Later attempts are posted with an empty File, so they only delete by path. If marking
// delete-on-close fails, the handle is still closed before falling back to the path, because an
// open handle would block that deletion.
void DeleteTmpFileWithRetry(File file, const FilePath& temporary_path,
                            int attempt) {
  if (file.IsValid()) {
    if (file.MarkDeleteOnClose(true)) {
      file.Close();
      return;
    }
    file.Close();
  }
  if (DeleteFileOrEmptyDir(temporary_path)) return;
  // Someone may still hold the file open for a moment (a virus scanner, an
  // indexer): try again later on this sequence, when it has a runner.
  if (attempt + 1 >= kDeleteTmpFileAttempts ||
      !HasCurrentSequencedTaskRunner()) {
    return;
  }
  GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(&DeleteTmpFileWithRetry, File(), temporary_path, attempt + 1),
      TimeDelta::FromMilliseconds(kDeleteTmpFileRetryDelayMs));
}

// Fails without recording any histogram when the temporary file cannot be created, for example
// when the target's folder does not exist.
bool WriteTextAtomically(const FilePath& path, std::string_view data,
                         std::string_view histogram_suffix,
                         const ReplaceFileCallback& replace_file) {
  const TimeTicks start = TimeTicksNow();

  FilePath temporary_path;
  File temporary = CreateAndOpenTemporaryFileInDir(
      path.DirName(), &temporary_path, TemporaryPrefix(path));
  if (!temporary.IsValid()) return false;

  // Empty data skips the loop entirely, and the empty temporary file still replaces the target.
  for (size_t offset = 0; offset < data.size(); offset += kMaxWriteChunk) {
    const size_t size = std::min(kMaxWriteChunk, data.size() - offset);
    const std::optional<size_t> written =
        temporary.WriteAtCurrentPosFromSpan(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(data.data()) + offset, size));
    // A failed write (no value) and a short write both differ from `size`. The temporary is then
    // deleted through its still-open handle.
    if (written != size) {
      DeleteTmpFileWithRetry(std::move(temporary), temporary_path, 0);
      return false;
    }
  }
  // Flushing before the rename makes sure the contents are on disk before the new name points to
  // them.
  if (!temporary.Flush()) {
    DeleteTmpFileWithRetry(std::move(temporary), temporary_path, 0);
    return false;
  }

  int retries = 0;
  bool replaced = false;
  DWORD last_error = ERROR_SUCCESS;
  {
    // Hold the thread up while the old file is being swapped out, so that
    // a low-priority writer cannot leave the swap half-done for long.
    ScopedRaiseThreadType raise(ThreadType::kPresentation);
    // Closing first releases the handle; held without sharing, it would make the move fail.
    temporary.Close();
    replaced = replace_file.Run(temporary_path, path, nullptr);
    // After two failures followed by a success, there are 3 calls and retries is 2.
    while (!replaced && retries < kReplaceRetries) {
      ++retries;
      SleepForDuration(TimeDelta::FromMilliseconds(kReplaceRetryDelayMs));
      replaced = replace_file.Run(temporary_path, path, nullptr);
    }
    // Captured right away because histogram recording and deleting the temporary file can
    // overwrite the thread's last error.
    last_error = ::GetLastError();
  }

  // Replaced after 2 retries records kReplacedAfterRetries, 2 in RetryCount2 and 2 in the old
  // count. Never replaced records kNotReplaced, 5 and 10.
  RecordExactLinear("ImportantFile.FileReplaceResult", histogram_suffix,
                    !replaced      ? kNotReplaced
                    : retries == 0 ? kReplacedFirstTime
                                   : kReplacedAfterRetries,
                    3);
  if (retries > 0) {
    RecordExactLinear("ImportantFile.FileReplaceRetryCount2", histogram_suffix,
                      retries, 6);
  }
  // Recorded only under the unsuffixed name, without ".All".
  RecordExactLinearSample("ImportantFile.FileReplaceRetryCount",
                          replaced ? retries : kNotReplacedRetryCount, 10);

  // The error is restored after the deletion so that callers see the error of the last replace
  // attempt, as the header promises.
  if (!replaced) {
    ::SetLastError(last_error);
    DeleteTmpFileWithRetry(File(), temporary_path, 0);
    ::SetLastError(last_error);
  }
  // Covers successful and failed replaces, but not the earlier failures that return before this
  // point.
  RecordTimes("ImportantFile.WriteDuration", histogram_suffix,
              TimeTicksNow() - start);
  return replaced;
}

bool AtomicWriteFile(const FilePath& path, std::string_view data,
                     std::string_view histogram_suffix) {
  return WriteTextAtomically(path, data, histogram_suffix,
                             BindRepeating(&DefaultReplaceFile));
}

ImportantFileWriter::ImportantFileWriter(
    const FilePath& path, RefPtr<SequencedTaskRunner> task_runner,
    TimeDelta interval, std::string_view histogram_suffix)
    : path_(path),
      task_runner_(std::move(task_runner)),
      commit_interval_(interval),
      histogram_suffix_(histogram_suffix),
      replace_file_callback_(BindRepeating(&DefaultReplaceFile)) {
  // A null runner would otherwise only surface on the first posted write.
  CHECK(task_runner_);
}

// Invalidating first means a timer task already queued finds no writer. A write that has been
// posted carries its own arguments and still runs.
ImportantFileWriter::~ImportantFileWriter() {
  weak_factory_.InvalidateWeakPointers();
  timer_.Stop();
}

bool ImportantFileWriter::HasPendingWrite() const { return timer_.IsRunning(); }

// The latest serializer replaces any earlier one, and a timer that is already running is not
// restarted. With a 10 s interval, schedules at 0 s and 7 s give one write at 10 s using the
// second serializer.
void ImportantFileWriter::ScheduleWrite(DataSerializer* serializer) {
  CHECK(serializer);
  serializer_ = serializer;
  StartTimer(FROM_HERE);
}

void ImportantFileWriter::ScheduleWriteWithBackgroundDataSerializer(
    BackgroundDataSerializer* serializer) {
  CHECK(serializer);
  serializer_ = serializer;
  StartTimer(FROM_HERE);
}

void ImportantFileWriter::StartTimer(const Location& posted_from) {
  if (timer_.IsRunning()) return;
  timer_.Start(posted_from, commit_interval_,
               BindOnce(&ImportantFileWriter::WritePendingNow,
                        weak_factory_.GetWeakPointer()));
}

void ImportantFileWriter::WritePendingNow() {
  // Monostate means nothing is pending, so a call without a prior schedule stops the process.
  CHECK(!std::holds_alternative<std::monostate>(serializer_));
  const TimeTicks start = TimeTicksNow();
  BackgroundDataProducerCallback producer;
  if (auto* const* data_serializer =
          std::get_if<DataSerializer*>(&serializer_)) {
    std::optional<std::string> data = (*data_serializer)->SerializeData();
    // Nothing is posted. The next-write callbacks stay set and go with the next write that is
    // posted.
    if (!data) {
      // The next-write callbacks wait for a write that happens.
      ClearPendingWrite();
      return;
    }
    RecordCounts("ImportantFile.SerializationSize", histogram_suffix_,
                 static_cast<int>(std::min<size_t>(data->size(), INT32_MAX)));
    // Wrapping ready text in a producer lets both serializer kinds take the same posted path.
    producer = BindOnce(
        [](std::string text) {
          return std::optional<std::string>(std::move(text));
        },
        std::move(*data));
  } else {
    producer = std::get<BackgroundDataSerializer*>(serializer_)
                   ->GetSerializedDataProducerForBackgroundSequence();
  }
  // For a background serializer this measures only how long it took to obtain the producer.
  RecordTimes("ImportantFile.SerializationDuration", histogram_suffix_,
              TimeTicksNow() - start);
  WriteNowWithBackgroundDataProducer(std::move(producer));
}

void ImportantFileWriter::WriteNowWithBackgroundDataProducer(
    BackgroundDataProducerCallback producer) {
  // The callbacks are moved into this task, so they belong to this write only.
  const bool posted = task_runner_->PostTask(
      FROM_HERE, BindOnce(&ProduceAndWrite, path_, std::move(producer),
                          std::move(before_next_write_callback_),
                          std::move(after_next_write_callback_),
                          replace_file_callback_, histogram_suffix_));
  // Losing a write silently would lose the owner's data.
  CHECK(posted);
  // Also stops the timer, so a direct call cancels any write that is scheduled.
  ClearPendingWrite();
}

void ImportantFileWriter::SetNextWriteCallbacks(
    OnceClosure before_next_write, OnceCallback<void(bool)> after_next_write) {
  // Replaces any callbacks set earlier that have not yet gone with a write.
  before_next_write_callback_ = std::move(before_next_write);
  after_next_write_callback_ = std::move(after_next_write);
}

void ImportantFileWriter::ClearPendingWrite() {
  timer_.Stop();
  serializer_ = std::monostate();
}

}  // namespace base
