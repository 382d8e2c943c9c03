#ifndef BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
#define BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_

// Typed records in one contiguous persistent memory segment (at most
// 1 GiB), shared with other processes or read back from a file written by
// an earlier run.
//
// Records are carved from the front of the free space by a lock-free bump
// allocator and never freed; each is reached through a 32-bit `SegmentRef`
// (its offset from the segment start). The segment may be damaged, so every
// reference is checked before use: a bad one yields nothing, and damage
// that can only come from corruption marks the segment corrupt (a bit in
// its header) instead of stopping the process. A corrupt segment can still
// be read, but refuses new records. Only bad arguments from the program
// itself stop the process.
//
// Segment layout (little-endian, offsets in bytes):
//   0 cookie 0x408305DC | 4 size | 8 page size | 12 version (3) | 16 id
//   24 name ref | 28 reserved | 32 state | 36 flags (corrupt, full)
//   40 free pointer | 44 tail | 48 list head (a 16-byte record header)
// Record: 0 size | 4 cookie 0xC8799269 | 8 type | 12 next | 16 data.
//
// No lock is taken: any number of threads in any number of processes may
// allocate, change types, publish and iterate at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/files/memory_mapped_file.h"

namespace base {

class HistogramBase;

using SegmentRef = uint32_t;

enum SegmentAccess : int32_t {
  kSegmentReadOnly = 0,
  // May initialise an all-zero segment.
  kSegmentReadWrite = 1,
  // Read-write, but the segment must already be initialised.
  kSegmentExisting = 2,
};

class PersistentMemoryAllocator {
 public:
  static constexpr uint32_t kSegmentCookie = 0x408305DC;
  static constexpr uint32_t kRecordCookie = 0xC8799269;
  static constexpr uint32_t kSkippedCookie = 0x4B594F52;
  static constexpr uint32_t kTypeTransitional = 0xFFFFFFFF;
  static constexpr uint32_t kSegmentVersion = 3;
  static constexpr SegmentRef kListHead = 48;
  static constexpr uint32_t kHeaderSize = 64;
  static constexpr uint32_t kRecordHeaderSize = 16;
  static constexpr size_t kMaxSize = 0x40000000;
  static constexpr uint32_t kFlagCorrupt = 1;
  static constexpr uint32_t kFlagFull = 2;

  // Opens `memory` as a segment, or initialises a blank one when `access`
  // is kSegmentReadWrite. Bad arguments stop the process; a bad segment
  // leaves the allocator marked corrupt. A `page_size` of 0 stands for the
  // whole size.
  PersistentMemoryAllocator(void* memory, size_t size, size_t page_size,
                            uint64_t id, std::string_view name,
                            SegmentAccess access);
  PersistentMemoryAllocator(const PersistentMemoryAllocator&) = delete;
  PersistentMemoryAllocator& operator=(const PersistentMemoryAllocator&) =
      delete;
  virtual ~PersistentMemoryAllocator();

  // A new zeroed record with at least `size` data bytes; 0 on failure.
  SegmentRef Allocate(size_t size, uint32_t type,
                      size_t* usable_size = nullptr);
  // The data of a record that passes its checks, holds at least `size`
  // data bytes and (unless `type` is 0) has that type; else null.
  void* GetRecordData(SegmentRef ref, uint32_t type, size_t size,
                      size_t* usable_size = nullptr);
  template <typename T>
  T* GetAs(SegmentRef ref, uint32_t type, size_t size = sizeof(T)) {
    return static_cast<T*>(GetRecordData(ref, type, size));
  }
  // The reference of the record whose data starts at `data`, or 0.
  SegmentRef ReferenceOf(const void* data, uint32_t type);
  // The record's type; 0 for a reference that fails its checks.
  uint32_t TypeOf(SegmentRef ref);
  bool ChangeRecordType(SegmentRef ref, uint32_t to, uint32_t from, bool clear);
  void AddToIterableList(SegmentRef ref);

  std::string_view SegmentName();
  uint64_t Id() const;
  bool IsCorrupt() const;
  bool IsFull() const;
  // Marks the segment corrupt (logging once); `persist` also sets the
  // header's bit unless the allocator is read-only.
  void MarkCorrupt(bool persist);
  void CreateUsageHistogram(std::string_view name);
  virtual void FlushPartial(size_t length, bool sync);

  // Fills the diagnostic crash keys with the state of the segment and of
  // the record at `ref` (when `use_ref`), and asks for a dump without
  // crashing, at most once a day.
  void DumpWithoutCrashing(SegmentRef ref, uint32_t expected_type,
                           size_t expected_size, bool use_ref);

  const char* data() const { return memory_; }
  uint32_t size() const { return size_; }
  uint32_t page_size() const { return page_size_; }
  uint32_t free_pointer() const;
  bool read_only() const { return access_ == kSegmentReadOnly; }
  HistogramBase* usage_histogram() const { return usage_histogram_; }

 private:
  friend class SegmentIterator;
  struct RecordHeader;
  struct SegmentHeader;

  SegmentHeader* header() const;
  // The record header at `ref` after the record check for `needed` data
  // bytes (`type` 0: any); null when it fails.
  RecordHeader* CheckedRecord(SegmentRef ref, uint32_t type, size_t needed);
  // The header of the list head (48) or of a checked record.
  RecordHeader* ListRecord(SegmentRef ref);
  void Open(uint64_t id, std::string_view name);
  bool HeaderBitSet(uint32_t bit) const;
  void SetHeaderBit(uint32_t bit);

  char* const memory_;
  uint32_t size_;
  uint32_t page_size_;
  const uint64_t granularity_;
  const SegmentAccess access_;
  mutable std::atomic<bool> corrupt_{false};
  HistogramBase* usage_histogram_ = nullptr;
};

// A segment that is a whole memory-mapped file, which it owns.
class FileSegmentAllocator : public PersistentMemoryAllocator {
 public:
  // `max_size` 0 uses the whole mapped length.
  FileSegmentAllocator(std::unique_ptr<MemoryMappedFile> file, size_t max_size,
                       uint64_t id, std::string_view name,
                       SegmentAccess access);
  ~FileSegmentAllocator() override;

  // Flushes the first `length` bytes to the file, always synchronously.
  void FlushPartial(size_t length, bool sync) override;

 private:
  std::unique_ptr<MemoryMappedFile> file_;
};

// Walks the iterable list of one allocator; any number of threads may share
// one iterator. Stops (answering 0) at the end and on corruption, including
// a list that loops.
class SegmentIterator {
 public:
  explicit SegmentIterator(PersistentMemoryAllocator* allocator);

  SegmentRef Next(uint32_t* type, size_t* usable_size = nullptr);
  SegmentRef NextMatching(uint32_t type, size_t* usable_size = nullptr);

 private:
  PersistentMemoryAllocator* const allocator_;
  std::atomic<SegmentRef> last_{PersistentMemoryAllocator::kListHead};
  std::atomic<uint32_t> count_{0};
};

// A record allocated on first use, whose reference is published in a 32-bit
// slot shared by every party (and process) that needs it. Several objects
// may name one slot, type and size with different offsets and then share
// one record. Copyable; the record outlives it.
class LazyPersistentAllocation {
 public:
  LazyPersistentAllocation() = default;
  // `size` and `offset` must fit 32 bits.
  LazyPersistentAllocation(PersistentMemoryAllocator* allocator,
                           std::atomic<SegmentRef>* slot, uint32_t type,
                           size_t size, size_t offset);

  // This object's part of the record (from `offset` to the end), allocated
  // on first use; empty when the record cannot be had.
  std::span<uint8_t> Get() const;
  // The reference published in the slot (0 before).
  SegmentRef reference() const;
  size_t offset() const { return offset_; }
  void Destroy();

 private:
  PersistentMemoryAllocator* allocator_ = nullptr;
  std::atomic<SegmentRef>* slot_ = nullptr;
  uint32_t type_ = 0;
  uint32_t size_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_MEMORY_ALLOCATOR_H_
