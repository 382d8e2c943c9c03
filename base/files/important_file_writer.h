#ifndef BASE_FILES_IMPORTANT_FILE_WRITER_H_
#define BASE_FILES_IMPORTANT_FILE_WRITER_H_

// Writes files that must never be left half-written. The new contents go
// to a temporary file "<target name>.<uuid>.tmp" in the target's folder,
// which is flushed and closed and then moved over the target (retried a few
// times when the replace fails), so a reader or a crash sees either the old
// file or the new one, never a truncated one. A failed write leaves the
// target untouched and removes its temporary file. Every write is measured
// in histograms whose names start "ImportantFile.", suffixed with the
// caller's histogram suffix and recorded again under ".All".
//
// `ImportantFileWriter` does this for one target whose data changes often:
// its owner schedules a write whenever the data changes, and the writer
// serializes and writes the latest state at most once per commit interval,
// on a sequenced task runner that may block. It is used on its owner's
// sequence, which must have a current default task runner. A write that
// has been posted completes even when the writer is destroyed; a scheduled
// write that has not been posted yet is dropped with the writer (owners
// that must not lose data call `WritePendingNow` first when
// `HasPendingWrite`).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequenced_task_runner.h"
#include "base/time/time.h"
#include "base/timer/timer.h"

namespace base {

// Moves the temporary file (first path) over the target (second path);
// false, with `error` set when given, on failure.
using ReplaceFileCallback =
    RepeatingCallback<bool(const FilePath&, const FilePath&, File::Error*)>;

// Writes `data` to `path` atomically on the calling thread (blocking, with
// up to half a second of retry sleeps). After a failed replace the thread's
// last Windows error is that of the last attempt.
bool AtomicWriteFile(const FilePath& path, std::string_view data,
                     std::string_view histogram_suffix = std::string_view());
bool WriteTextAtomically(const FilePath& path, std::string_view data,
                         std::string_view histogram_suffix,
                         const ReplaceFileCallback& replace_file);

// Removes the temporary files that writers of `target` killed before their
// replace left beside it; one still open stays. Only for a caller that
// orders every writer of `target` (a lock they all hold): a writer between
// closing its temporary file and replacing would lose its write.
void DeleteLeftoverTemporaryFiles(const FilePath& target);

// Removes a temporary file: through `file` when it is open (delete on
// close), else by path. A deletion by path that fails is tried again later
// on the calling sequence, up to 8 attempts in all, when the thread has a
// current sequenced task runner.
void DeleteTmpFileWithRetry(File file, const FilePath& temporary_path,
                            int attempt);

// Produces the text to write on the writer's task runner; no value means
// nothing is written.
using BackgroundDataProducerCallback =
    OnceCallback<std::optional<std::string>()>;

class ImportantFileWriter {
 public:
  // Serializes on the owner's sequence when the write is due.
  class DataSerializer {
   public:
    // No value when the data cannot be serialized: nothing is written.
    virtual std::optional<std::string> SerializeData() = 0;

   protected:
    virtual ~DataSerializer() = default;
  };

  // Hands out, on the owner's sequence, a producer that serializes on the
  // writer's task runner.
  class BackgroundDataSerializer {
   public:
    virtual BackgroundDataProducerCallback
    GetSerializedDataProducerForBackgroundSequence() = 0;

   protected:
    virtual ~BackgroundDataSerializer() = default;
  };

  static constexpr TimeDelta kDefaultCommitInterval =
      TimeDelta::FromSeconds(10);

  ImportantFileWriter(const FilePath& path,
                      RefPtr<SequencedTaskRunner> task_runner,
                      TimeDelta interval = kDefaultCommitInterval,
                      std::string_view histogram_suffix = std::string_view());
  ImportantFileWriter(const ImportantFileWriter&) = delete;
  ImportantFileWriter& operator=(const ImportantFileWriter&) = delete;
  ~ImportantFileWriter();

  const FilePath& path() const { return path_; }
  bool HasPendingWrite() const;

  // Stores the serializer (which must live until the write is posted) and
  // starts the commit timer unless it runs already: changes within one
  // interval give one write of the latest state.
  void ScheduleWrite(DataSerializer* serializer);
  void ScheduleWriteWithBackgroundDataSerializer(
      BackgroundDataSerializer* serializer);
  // Serializes the pending data now and posts its write. Calling it with
  // nothing pending stops the process.
  void WritePendingNow();
  // Posts the write of what `producer` returns and drops the pending write.
  void WriteNowWithBackgroundDataProducer(
      BackgroundDataProducerCallback producer);

  // Callbacks for the next posted write only: `before_next_write` runs just
  // before it on the task runner, `after_next_write` just after with its
  // result. Null clears.
  void SetNextWriteCallbacks(OnceClosure before_next_write,
                             OnceCallback<void(bool)> after_next_write);

 private:
  // Test support: replaces the replace-file callback.
  friend class ImportantFileWriterPeer;

  void StartTimer(const Location& posted_from);
  void ClearPendingWrite();

  OnceClosure before_next_write_callback_;
  OnceCallback<void(bool)> after_next_write_callback_;
  const FilePath path_;
  const RefPtr<SequencedTaskRunner> task_runner_;
  OneShotTaskTimer timer_;
  // Nothing pending, or the serializer of the pending write.
  std::variant<std::monostate, DataSerializer*, BackgroundDataSerializer*>
      serializer_;
  const TimeDelta commit_interval_;
  const std::string histogram_suffix_;
  ReplaceFileCallback replace_file_callback_;
  WeakPointerFactory<ImportantFileWriter> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_FILES_IMPORTANT_FILE_WRITER_H_
