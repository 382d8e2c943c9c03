#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_

// Histograms kept in a persistent memory segment, so that their numbers
// survive the process and can be read by others.
//
// Each histogram is a metadata record (type 0xF1645913: kind, flags,
// minimum, maximum, bucket count, boundary and counts references, layout
// checksum, two sample-set headers, then the NUL-terminated name), a
// boundary record shared by every histogram of one layout (0xBCEA225B) and
// a counts record made when the first sample needs it (0x53215531: pending
// counts, then reported counts). Records read back are checked field by
// field before a histogram is rebuilt over them; a record that fails is
// simply not used.
//
// `ProcessHistogramStore` is the process-wide store over a memory-mapped
// file: once installed, every histogram the process creates goes into the
// file, and lookups first import the histograms that other processes added.
// It is installed at most once and never destroyed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/files/file_path.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/persistent_sample_map.h"

namespace base {

class BucketLayout;

inline constexpr uint32_t kHistogramRecordType = 0xF1645913;
inline constexpr uint32_t kBoundaryRecordType = 0xBCEA225B;
inline constexpr uint32_t kCountsRecordType = 0x53215531;

class SegmentHistogramStore {
 public:
  explicit SegmentHistogramStore(
      std::unique_ptr<PersistentMemoryAllocator> allocator);
  SegmentHistogramStore(const SegmentHistogramStore&) = delete;
  SegmentHistogramStore& operator=(const SegmentHistogramStore&) = delete;
  virtual ~SegmentHistogramStore();

  // A new histogram whose record lives in the segment (not yet listed; see
  // CommitStoredHistogram), or null. `*ref` gets the record's reference.
  std::unique_ptr<HistogramBase> NewStoredHistogram(
      HistogramType kind, std::string_view name, uint64_t name_hash,
      int32_t minimum, int32_t maximum, const BucketLayout* layout,
      int32_t flags, SegmentRef* ref);
  // Lists the record (`registered`) or abandons it for good.
  void CommitStoredHistogram(SegmentRef ref, bool registered);
  // A histogram rebuilt over a record that passes every check, or null.
  std::unique_ptr<HistogramBase> LoadStoredHistogram(SegmentRef ref);
  void MakeUsageHistograms(std::string_view name);
  std::unique_ptr<SampleMapRecords> RecordsOfSampleMap(uint64_t map_id);

  PersistentMemoryAllocator* allocator() const { return allocator_.get(); }
  SampleMapRecordStore* sparse_records() const { return sparse_.get(); }

 protected:
  SegmentRef last_created() const { return last_created_.load(); }

 private:
  struct Record;

  std::unique_ptr<HistogramBase> BuildFromRecord(Record* record,
                                                 std::string_view name,
                                                 uint64_t hash);

  std::unique_ptr<PersistentMemoryAllocator> allocator_;
  std::unique_ptr<SampleMapRecordStore> sparse_;
  std::atomic<SegmentRef> last_created_{0};
};

class ProcessHistogramStore : public SegmentHistogramStore {
 public:
  explicit ProcessHistogramStore(
      std::unique_ptr<PersistentMemoryAllocator> allocator);
  // Stops the process: the global store lives until the process ends.
  ~ProcessHistogramStore() override;

  // Maps `path` (made of `size` bytes when absent) and installs a store
  // over it; false when the file cannot be used.
  static bool OpenFileStore(const FilePath& path, size_t size, uint64_t id,
                            std::string_view name, bool exclusive_write);
  // Keeps the previous run's segment as <name>.pma, then opens
  // <name>-active.pma, taking <name>-spare.pma when one is prepared.
  static bool OpenRotatingFileStore(const FilePath& folder, size_t size,
                                    uint64_t id, std::string_view name);
  // A second store stops the process.
  static void Install(ProcessHistogramStore* store);
  static ProcessHistogramStore* Current();

  // Registers the histograms that appeared in the segment since the last
  // import.
  void ImportNewHistograms();
  const FilePath& StoreFilePath() const { return path_; }
  bool HasStoreFilePath() const { return !path_.empty(); }

 private:
  SegmentIterator import_cursor_;
  FilePath path_;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_STORE_H_
