#ifndef COMPONENTS_PREFS_JSON_PREF_STORE_H_
#define COMPONENTS_PREFS_JSON_PREF_STORE_H_

// `JsonPrefStore` keeps a set of preferences as one JSON object in one
// file. It reads the file whole once, serves and changes the values in
// memory, and writes the whole object back atomically (a temporary file in
// the same folder moved over the old one): 10 seconds after the first
// unwritten change, at once on CommitPendingWrite, and when it is
// destroyed.
//
// A file that does not parse is moved aside to the same name with the
// extension "bad" and the store starts empty. A file that cannot be read,
// is locked, or holds JSON other than an object makes the store read-only:
// it keeps changes in memory and never overwrites that file. Without the
// file's folder the store stays uninitialized.
//
// Used on its owner's sequence, which must have a current default task
// runner (for the write timer); rendering and writing run on the file task
// runner.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/important_file_writer.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_pointer.h"
#include "base/task/sequenced_task_runner.h"
#include "base/values.h"
#include "components/prefs/pref_store.h"

namespace prefs {

class JsonPrefStore
    : public PersistentPrefStore,
      public base::ImportantFileWriter::DataSerializer,
      public base::ImportantFileWriter::BackgroundDataSerializer {
 public:
  // Options of the file reader: comments, "\x" escapes and raw line breaks
  // inside strings.
  static constexpr int kReadOptions = 0x34;
  static constexpr base::TimeDelta kCommitInterval =
      base::TimeDelta::FromSeconds(10);

  JsonPrefStore(const base::FilePath& path,
                base::RefPtr<base::SequencedTaskRunner> file_task_runner,
                bool read_only = false);

  // PrefStore:
  void AddObserver(PrefStore::Observer* observer) override;
  void RemoveObserver(PrefStore::Observer* observer) override;
  bool HasObservers() const override;
  bool IsInitializationComplete() const override;
  bool GetValue(std::string_view key,
                const base::Value** result) const override;
  base::ValueDict GetValues() const override;

  // PersistentPrefStore:
  void SetValue(std::string_view key, base::Value value,
                uint32_t flags) override;
  void RemoveValue(std::string_view key, uint32_t flags) override;
  bool GetMutableValue(std::string_view key, base::Value** result) override;
  void ReportValueChanged(std::string_view key, uint32_t flags) override;
  void SetValueSilently(std::string_view key, base::Value value,
                        uint32_t flags) override;
  void RemoveValuesByPrefixSilently(std::string_view prefix) override;
  bool ReadOnly() const override;
  PrefReadError GetReadError() const override;
  PrefReadError ReadPrefs() override;
  void ReadPrefsAsync(ReadErrorDelegate* delegate) override;
  void CommitPendingWrite(base::OnceClosure reply,
                          base::OnceClosure done) override;
  void SchedulePendingLossyWrites() override;

  // "prefs.json" -> "prefs.bad".
  static base::FilePath GetBadCopyPath(const base::FilePath& path);
  // The writer's histogram suffix for `path`: empty unless the base name is
  // one of a few known profile files.
  static std::string GetHistogramSuffix(const base::FilePath& path);

 private:
  // What a read of the file found, before the store takes it.
  struct ReadResult {
    PrefReadError error = PrefReadError::kNone;
    bool no_dir = false;
    size_t num_bytes_read = 0;
    std::optional<base::ValueDict> values;
  };

  ~JsonPrefStore() override;

  static ReadResult ReadFile(const base::FilePath& path);
  void OnFileRead(ReadResult result);
  void ScheduleWrite(uint32_t flags);
  void StoreAtDottedPath(std::string_view key, base::Value value);
  void RecordSetValueSample(std::string_view key) const;

  // ImportantFileWriter::DataSerializer:
  std::optional<std::string> SerializeData() override;
  // ImportantFileWriter::BackgroundDataSerializer:
  base::BackgroundDataProducerCallback
  GetSerializedDataProducerForBackgroundSequence() override;

  const base::FilePath path_;
  const base::RefPtr<base::SequencedTaskRunner> file_task_runner_;
  base::ValueDict prefs_;
  bool read_only_;
  base::ImportantFileWriter writer_;
  std::vector<PrefStore::Observer*> observers_;
  std::unique_ptr<ReadErrorDelegate> error_delegate_;
  bool initialized_ = false;
  bool pending_lossy_write_ = false;
  PrefReadError read_error_ = PrefReadError::kNone;
  base::WeakPointerFactory<JsonPrefStore> weak_factory_{this};
};

}  // namespace prefs

#endif  // COMPONENTS_PREFS_JSON_PREF_STORE_H_
