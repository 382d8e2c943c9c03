/*
 * Carves a block of memory, possibly shared or file-mapped, into records that several users can
 * allocate, list and read without locks. The segment starts with a SegmentHeader holding size,
 * page size, flags, the free pointer and the tail of a singly linked list, and every record starts
 * with a RecordHeader. Allocate moves the free pointer forward with compare-exchange,
 * AddToIterableList appends through the tail, and SegmentIterator follows next offsets from the
 * embedded list head. Every offset read from the segment goes through CheckedRecord, and damage
 * found anywhere sets a corrupt flag, kept in this object and also in the header so that other
 * users see it. FileSegmentAllocator backs a segment with a mapped file, and
 * LazyPersistentAllocation makes its record only when its data is first needed.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/string_number_conversions.h"
#include "base/system/sys_info.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "base/utf_string_conversions.h"

namespace base {

// Precedes every record's data; size counts this header too. next stays 0 until the record is
// listed, then holds kListHead while the record is last and the following record's offset after
// that.
struct PersistentMemoryAllocator::RecordHeader {
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> cookie;
  std::atomic<uint32_t> type;
  std::atomic<uint32_t> next;
};

// Its layout is pinned by the static_asserts in the constructor. list_head is an embedded record
// that starts the list, so the chain always has a first link even when no record is listed.
struct PersistentMemoryAllocator::SegmentHeader {
  std::atomic<uint32_t> cookie;
  std::atomic<uint32_t> size;
  std::atomic<uint32_t> page_size;
  std::atomic<uint32_t> version;
  std::atomic<uint64_t> id;
  std::atomic<uint32_t> name;
  uint32_t reserved1;
  std::atomic<uint8_t> state;
  uint8_t reserved2[3];
  std::atomic<uint32_t> flags;
  std::atomic<uint32_t> free_pointer;
  std::atomic<uint32_t> tail;
  RecordHeader list_head;
};

namespace {

using Header = PersistentMemoryAllocator;

// The smallest piece of page worth leaving free after an allocation; it also caps how many records
// a segment can hold, which bounds the list walks below.
constexpr uint32_t kMinRecordSize = 24;
constexpr uint32_t kMaxAllocationSize = 0x3FFFFFF0;

// Checks applied to a size read back from an existing header: writable segments must also be a
// multiple of 8 and of whole pages.
bool SizeIsAcceptable(size_t size, size_t page_size, bool writable) {
  if (size < Header::kHeaderSize || size > Header::kMaxSize) return false;
  if (writable && size % 8 != 0) return false;
  if (writable && page_size != 0 && size % page_size != 0) return false;
  return true;
}

// The crash keys of the diagnostic dump: allocated on every use so that an
// implementation installed later is honoured.
class ScopedDiagnosticKeys {
 public:
  ScopedDiagnosticKeys(
      const std::vector<std::pair<const char*, std::string>>& values,
      debug::CrashKeySize size) {
    for (const auto& [name, value] : values) {
      debug::CrashKey* key = debug::AllocateCrashKey(name, size);
      debug::SetCrashKey(key, value);
      keys_.push_back(key);
    }
  }
  // Clearing the keys when the scope ends means they appear only in dumps taken inside the scope.
  ~ScopedDiagnosticKeys() {
    for (debug::CrashKey* key : keys_) debug::ClearCrashKey(key);
  }

 private:
  std::vector<debug::CrashKey*> keys_;
};

std::string Decimal(uint64_t value) { return Uint64ToDecimalString(value); }

}  // namespace

PersistentMemoryAllocator::PersistentMemoryAllocator(void* memory, size_t size,
                                                     size_t page_size,
                                                     uint64_t id,
                                                     std::string_view name,
                                                     SegmentAccess access)
    : memory_(static_cast<char*>(memory)),
      size_(0),
      page_size_(0),
      granularity_(GetAllocationGranularity()),
      access_(access) {
  static_assert(sizeof(SegmentHeader) == kHeaderSize);
  static_assert(offsetof(SegmentHeader, flags) == 36);
  static_assert(offsetof(SegmentHeader, list_head) == kListHead);
  static_assert(sizeof(RecordHeader) == kRecordHeaderSize);
  CHECK(memory);
  // Eight-byte alignment keeps the 64-bit id atomic aligned, and since every record offset is a
  // multiple of 8, every record header is aligned too.
  CHECK(reinterpret_cast<uintptr_t>(memory) % 8 == 0);
  CHECK(size >= kHeaderSize && size <= kMaxSize);
  CHECK(page_size <= 0xFFFFFFFF);
  CHECK(access == kSegmentReadOnly || size % 8 == 0);
  CHECK(access == kSegmentReadOnly || page_size == 0 || size % page_size == 0);
  size_ = static_cast<uint32_t>(size);
  // A page size of 0 makes the whole segment one page, so Allocate's page splitting only comes
  // into play at the segment's end.
  page_size_ = static_cast<uint32_t>(page_size == 0 ? size : page_size);
  Open(id, name);
}

PersistentMemoryAllocator::~PersistentMemoryAllocator() = default;

PersistentMemoryAllocator::SegmentHeader* PersistentMemoryAllocator::header()
    const {
  return reinterpret_cast<SegmentHeader*>(memory_);
}

void PersistentMemoryAllocator::Open(uint64_t id, std::string_view name) {
  SegmentHeader* const h = header();
  const bool persist = access_ == kSegmentReadWrite;
  // An existing segment is still used when the checks below fail; the failure only marks it
  // corrupt.
  if (h->cookie.load() == kSegmentCookie) {
    const uint32_t version = h->version.load();
    if (h->size.load() == 0 || (version != 3 && version != 2) ||
        h->free_pointer.load() == 0 || h->tail.load() == 0 ||
        h->list_head.cookie.load() == 0 || h->list_head.next.load() == 0) {
      MarkCorrupt(persist);
    }
    if (access_ != kSegmentReadOnly) {
      // A header naming a smaller segment is trusted to shrink it, never to
      // grow it; a page size of 0 is never written.
      const uint32_t stored_size = h->size.load();
      const uint32_t stored_page = h->page_size.load();
      // Example: mapping 1 MiB over a header that records 64 KiB shrinks size_ to 64 KiB, while a
      // header recording 2 MiB leaves size_ at 1 MiB.
      if (stored_size != 0 && stored_size < size_) size_ = stored_size;
      if (stored_page < page_size_) page_size_ = stored_page;
      if (page_size_ == 0 || !SizeIsAcceptable(size_, page_size_, true)) {
        // Allocate takes free_ptr % page_size_, so a zero page size is replaced by the segment
        // size before the segment is marked corrupt.
        if (page_size_ == 0) page_size_ = size_;
        MarkCorrupt(persist);
      }
    }
    return;
  }
  // Without the cookie, only a read-write user may initialise; any other user marks corruption in
  // this object only, never in the header.
  if (access_ != kSegmentReadWrite) {
    MarkCorrupt(false);
    return;
  }
  // Initialise, first checking that the segment is blank.
  const bool blank =
      h->cookie.load() == 0 && h->size.load() == 0 && h->version.load() == 0 &&
      h->free_pointer.load() == 0 && h->flags.load() == 0 &&
      h->id.load() == 0 && h->name.load() == 0 && h->tail.load() == 0 &&
      h->list_head.cookie.load() == 0 && h->list_head.next.load() == 0 &&
      std::all_of(memory_ + kHeaderSize, memory_ + kHeaderSize + 16,
                  [](char c) { return c == 0; });
  // A segment that is not blank is flagged corrupt, yet still initialised.
  if (!blank) MarkCorrupt(true);
  h->cookie.store(kSegmentCookie);
  h->size.store(size_);
  h->page_size.store(page_size_);
  h->version.store(kSegmentVersion);
  h->id.store(id);
  uint32_t expected = 0;
  // The compare-exchange sets the free pointer only while it still reads 0.
  h->free_pointer.compare_exchange_strong(expected, kHeaderSize);
  h->list_head.size.store(kRecordHeaderSize);
  // The empty list's head points at itself, and the tail starts at the head.
  h->list_head.cookie.store(1);
  h->list_head.next.store(kListHead);
  h->tail.store(kListHead);
  if (!name.empty()) {
    size_t usable = 0;
    // The name gets an untyped record one byte longer than the name; the segment memory is zero,
    // so the extra byte terminates the string. If the allocation fails, name stays 0 and
    // SegmentName returns an empty view.
    const SegmentRef ref = Allocate(name.size() + 1, 0, &usable);
    if (ref) {
      h->name.store(ref);
      std::memcpy(memory_ + ref + kRecordHeaderSize, name.data(), name.size());
    }
  }
  h->state.store(1);
}

bool PersistentMemoryAllocator::HeaderBitSet(uint32_t bit) const {
  return (header()->flags.load() & bit) != 0;
}

void PersistentMemoryAllocator::SetHeaderBit(uint32_t bit) {
  header()->flags.fetch_or(bit);
}

bool PersistentMemoryAllocator::IsCorrupt() const {
  // The header bit, once seen, is cached in corrupt_ so later calls skip the shared read; a
  // corrupt segment stays corrupt.
  if (corrupt_.load(std::memory_order_relaxed)) return true;
  if (HeaderBitSet(kFlagCorrupt)) {
    corrupt_.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

bool PersistentMemoryAllocator::IsFull() const {
  return HeaderBitSet(kFlagFull);
}

uint64_t PersistentMemoryAllocator::Id() const { return header()->id.load(); }

uint32_t PersistentMemoryAllocator::free_pointer() const {
  return header()->free_pointer.load();
}

void PersistentMemoryAllocator::MarkCorrupt(bool persist) {
  // Logs only the first detection, seen from either the local flag or the header bit.
  if (!corrupt_.load(std::memory_order_relaxed) &&
      !HeaderBitSet(kFlagCorrupt)) {
    LOG(ERROR) << "Corruption detected in shared-memory segment.";
  }
  corrupt_.store(true, std::memory_order_relaxed);
  if (persist && access_ != kSegmentReadOnly) SetHeaderBit(kFlagCorrupt);
}

PersistentMemoryAllocator::RecordHeader*
PersistentMemoryAllocator::CheckedRecord(SegmentRef ref, uint32_t type,
                                         size_t needed) {
  // Bounds are checked before any read of the record. needed is checked against the segment before
  // size is read, so reading the header cannot go past the end. Example: ref 64 with needed 88
  // must end by 64 + 16 + 88 = 168.
  if (ref % 8 != 0 || ref < kHeaderSize) return nullptr;
  const uint64_t end_of_need = uint64_t{ref} + kRecordHeaderSize + needed;
  if (end_of_need > 0xFFFFFFFF || end_of_need > size_) return nullptr;
  auto* record = reinterpret_cast<RecordHeader*>(memory_ + ref);
  if (record->cookie.load() != kRecordCookie) return nullptr;
  const uint32_t record_size = record->size.load();
  if (record_size < kRecordHeaderSize + needed) return nullptr;
  const uint64_t end = uint64_t{ref} + record_size;
  if (end > 0xFFFFFFFF) return nullptr;
  // A record that claims to run past the segment means the segment itself is damaged, so the flag
  // is persisted; a record that is too small or of another type only yields null.
  if (end > size_) {
    MarkCorrupt(true);
    return nullptr;
  }
  // Type 0 accepts a record of any type.
  if (type != 0 && record->type.load() != type) return nullptr;
  return record;
}

PersistentMemoryAllocator::RecordHeader* PersistentMemoryAllocator::ListRecord(
    SegmentRef ref) {
  // kListHead lies inside the segment header, below kHeaderSize, where CheckedRecord refuses every
  // offset, so the embedded head is returned directly.
  if (ref == kListHead) return &header()->list_head;
  return CheckedRecord(ref, 0, 0);
}

void* PersistentMemoryAllocator::GetRecordData(SegmentRef ref, uint32_t type,
                                               size_t size,
                                               size_t* usable_size) {
  RecordHeader* record = CheckedRecord(ref, type, size);
  if (!record) return nullptr;
  if (usable_size) {
    // The size passed its check above; a later change by another party is
    // bounded the same way before it is reported.
    *usable_size = std::max<uint32_t>(record->size.load(), kRecordHeaderSize) -
                   kRecordHeaderSize;
    const size_t room = size_ - ref - kRecordHeaderSize;
    *usable_size = std::min(*usable_size, room);
  }
  return memory_ + ref + kRecordHeaderSize;
}

SegmentRef PersistentMemoryAllocator::ReferenceOf(const void* data,
                                                  uint32_t type) {
  const char* p = static_cast<const char*>(data);
  if (p < memory_ + kRecordHeaderSize || p >= memory_ + size_) return 0;
  const auto ref = static_cast<SegmentRef>(p - memory_ - kRecordHeaderSize);
  // Maps a data pointer back to its record offset; the record must hold at least one byte of data.
  return CheckedRecord(ref, type, 1) ? ref : 0;
}

uint32_t PersistentMemoryAllocator::TypeOf(SegmentRef ref) {
  RecordHeader* record = CheckedRecord(ref, 0, 0);
  return record ? record->type.load() : 0;
}

bool PersistentMemoryAllocator::ChangeRecordType(SegmentRef ref, uint32_t to,
                                                 uint32_t from, bool clear) {
  RecordHeader* record = CheckedRecord(ref, 0, 0);
  if (!record || read_only()) return false;
  // Without clear this is a plain compare-exchange: the type changes only when it still equals
  // from.
  if (!clear) return record->type.compare_exchange_strong(from, to);
  // With clear, the record first takes the transitional type, so a lookup by either from or to
  // misses it while its data is being zeroed.
  if (!record->type.compare_exchange_strong(from, kTypeTransitional)) {
    return false;
  }
  // The size was checked against the segment; re-read, so bound it again.
  const uint32_t bound =
      std::clamp<uint32_t>(record->size.load(), kRecordHeaderSize, size_ - ref);
  const uint32_t words = (bound - kRecordHeaderSize) / 4;
  auto* data = reinterpret_cast<std::atomic<uint32_t>*>(memory_ + ref +
                                                        kRecordHeaderSize);
  for (uint32_t i = 0; i < words; ++i) data[i].store(0);
  if (to == kTypeTransitional) return true;
  uint32_t transitional = kTypeTransitional;
  return record->type.compare_exchange_strong(transitional, to);
}

SegmentRef PersistentMemoryAllocator::Allocate(size_t size, uint32_t type,
                                               size_t* usable_size) {
  if (read_only()) return 0;
  // Header plus data, rounded up to 8. Example: size 84 gives 84 + 16 + 7 = 107, rounded down to
  // 104, which is 88 usable bytes.
  const uint64_t needed_raw = (uint64_t{size} + kRecordHeaderSize + 7) & ~7ull;
  // needed_raw is at most the header size only when size is 0; a record larger than a page can
  // never fit.
  if (size > kMaxAllocationSize || needed_raw <= kRecordHeaderSize ||
      needed_raw > page_size_) {
    DumpWithoutCrashing(0, type, size, false);
    return 0;
  }
  uint32_t needed = static_cast<uint32_t>(needed_raw);
  SegmentHeader* const h = header();
  uint32_t free_ptr = h->free_pointer.load();
  if (corrupt_.load(std::memory_order_relaxed)) return 0;
  while (true) {
    if (HeaderBitSet(kFlagCorrupt)) {
      corrupt_.store(true, std::memory_order_relaxed);
      return 0;
    }
    // Not enough room left is reported as full, not as corruption.
    if (uint64_t{free_ptr} + needed > size_) {
      SetHeaderBit(kFlagFull);
      return 0;
    }
    if (free_ptr < kHeaderSize || free_ptr % 8 != 0 ||
        uint64_t{free_ptr} + kRecordHeaderSize > size_) {
      MarkCorrupt(true);
      return 0;
    }
    // Example: page 4096 and free_ptr 4000 leave page_rest 96; a 104-byte record must skip to the
    // next page.
    const uint32_t page_rest = page_size_ - (free_ptr % page_size_);
    if (page_rest < needed) {
      // Page tails under kMinRecordSize are absorbed by the previous allocation, so a leftover of
      // 16 bytes or less means the free pointer was damaged.
      if (page_rest <= kRecordHeaderSize) {
        MarkCorrupt(true);
        return 0;
      }
      std::string file_name = "N/A";
      ProcessHistogramStore* store = ProcessHistogramStore::Current();
      if (store && store->HasStoreFilePath()) {
        file_name = WideToUtf8(store->StoreFilePath().BaseName().value());
      }
      {
        ScopedDiagnosticKeys keys({{"PMA-DBG-file_name", file_name}},
                                  debug::CrashKeySize::Size256);
        DumpWithoutCrashing(free_ptr, type, size, false);
      }
      // The rest of the page is claimed with compare-exchange and given a skipped-cookie header
      // that records its size. If another user moved the free pointer first, expected holds the
      // new value and the loop retries from there.
      uint32_t expected = free_ptr;
      if (h->free_pointer.compare_exchange_strong(expected,
                                                  free_ptr + page_rest)) {
        auto* skipped = reinterpret_cast<RecordHeader*>(memory_ + free_ptr);
        skipped->size.store(page_rest);
        skipped->cookie.store(kSkippedCookie);
        free_ptr += page_rest;
      } else {
        free_ptr = expected;
      }
      if (IsCorrupt()) return 0;
      continue;
    }
    // A leftover under 24 bytes joins this record instead. Example: page_rest 96 and needed 80
    // would leave 16, so needed becomes 96.
    if (page_rest - needed < kMinRecordSize) {
      needed = page_rest;
      if (uint64_t{free_ptr} + needed > size_) {
        MarkCorrupt(true);
        return 0;
      }
    }
    uint32_t expected = free_ptr;
    if (!h->free_pointer.compare_exchange_strong(expected, free_ptr + needed)) {
      free_ptr = expected;
      if (IsCorrupt()) return 0;
      // needed may have grown to absorb the old page tail; the retry starts again from the
      // requested size.
      needed = static_cast<uint32_t>(needed_raw);
      continue;
    }
    auto* record = reinterpret_cast<RecordHeader*>(memory_ + free_ptr);
    // Freshly claimed space must still be zero; anything else means another writer wrote there.
    if (record->size.load() != 0 || record->cookie.load() != 0 ||
        record->type.load() != 0 || record->next.load() != 0) {
      MarkCorrupt(true);
      return 0;
    }
    // Commit the record's pages now rather than at first use.
    const uint64_t data_start = uint64_t{free_ptr} + kRecordHeaderSize;
    const uint64_t data_end = uint64_t{free_ptr} + needed;
    const uint64_t base = reinterpret_cast<uintptr_t>(memory_);
    // Writes one byte at each allocation-granularity boundary inside the data; data that crosses
    // no boundary touches no byte.
    for (uint64_t address = (base + data_start + granularity_ - 1) /
                            granularity_ * granularity_;
         address < base + data_end; address += granularity_) {
      *reinterpret_cast<volatile char*>(address) = 0;
    }
    // The header is written after the data is touched. With a page tail absorbed, the usable size
    // can exceed what was asked for.
    record->size.store(needed);
    record->cookie.store(kRecordCookie);
    record->type.store(type);
    if (usable_size) *usable_size = needed - kRecordHeaderSize;
    return free_ptr;
  }
}

void PersistentMemoryAllocator::AddToIterableList(SegmentRef ref) {
  if (read_only() || corrupt_.load(std::memory_order_relaxed)) return;
  if (HeaderBitSet(kFlagCorrupt)) {
    corrupt_.store(true, std::memory_order_relaxed);
    return;
  }
  RecordHeader* record = CheckedRecord(ref, 0, 0);
  if (!record) return;
  uint32_t unlisted = 0;
  // Moving next from 0 to kListHead claims the record for listing, so a record already listed, or
  // being listed, is not added twice.
  if (!record->next.compare_exchange_strong(unlisted, kListHead)) return;
  SegmentHeader* const h = header();
  // A damaged list could send the chase after the tail round a loop: no
  // honest list needs more steps than the segment can hold records.
  const uint32_t max_steps = size_ / kMinRecordSize + 2;
  SegmentRef tail = h->tail.load();
  for (uint32_t step = 0; step < max_steps; ++step) {
    RecordHeader* tail_record = ListRecord(tail);
    if (!tail_record) {
      MarkCorrupt(true);
      return;
    }
    uint32_t end = kListHead;
    // While the tail's next is still kListHead it becomes ref, and the tail then moves to ref; if
    // that last move fails, another user has already moved the tail.
    if (tail_record->next.compare_exchange_strong(end, ref)) {
      h->tail.compare_exchange_strong(tail, ref);
      return;
    }
    // Another writer is appending: help it along, then retry.
    uint32_t seen = tail;
    // The failed exchange left the tail's real successor in end, so the tail is moved there before
    // the next try.
    h->tail.compare_exchange_strong(seen, end);
    tail = h->tail.load();
  }
  MarkCorrupt(true);
}

std::string_view PersistentMemoryAllocator::SegmentName() {
  const SegmentRef ref = header()->name.load();
  size_t usable = 0;
  const char* name =
      static_cast<const char*>(GetRecordData(ref, 0, 1, &usable));
  if (!name) return {};
  // Leaving out the record's last byte keeps strnlen inside it. Example: the name "store" takes 6
  // bytes in a 24-byte record, so usable is 8 and at most 7 bytes are scanned.
  const size_t limit = usable - 1;
  return {name, strnlen(name, limit)};
}

void PersistentMemoryAllocator::CreateUsageHistogram(std::string_view name) {
  if (name.empty() || read_only()) return;
  // A linear histogram of 21 buckets over 1..101.
  usage_histogram_ = LinearHistogram::FactoryGet(
      std::string("UMA.PersistentAllocator.") + std::string(name) + ".UsedPct",
      1, 101, 21, HistogramBase::kUmaFlag);
}

// Plain memory has no file behind it, so there is nothing to flush.
void PersistentMemoryAllocator::FlushPartial(size_t, bool) {}

void PersistentMemoryAllocator::DumpWithoutCrashing(SegmentRef ref,
                                                    uint32_t expected_type,
                                                    size_t expected_size,
                                                    bool use_ref) {
  SegmentHeader* const h = header();
  // The record fields read "N/A" when no record is given, and "unknown" when the given one fails
  // its checks.
  std::string block[4] = {"N/A", "N/A", "N/A", "N/A"};
  if (use_ref) {
    RecordHeader* record = CheckedRecord(ref, expected_type, expected_size);
    if (record) {
      block[0] = Decimal(record->size.load());
      block[1] = Decimal(record->cookie.load());
      block[2] = Decimal(record->type.load());
      block[3] = Decimal(record->next.load());
    } else {
      for (std::string& value : block) value = "unknown";
    }
  }
  {
    ScopedDiagnosticKeys keys(
        {
            {"PMA-DBG-name", std::string(SegmentName())},
            {"PMA-DBG-memory_size", Decimal(size_)},
            {"PMA-DBG-page_size", Decimal(page_size_)},
            {"PMA-DBG-is_full", IsFull() ? "true" : "false"},
            {"PMA-DBG-is_corrupted", IsCorrupt() ? "true" : "false"},
            {"PMA-DBG-freeptr", Decimal(h->free_pointer.load())},
            {"PMA-DBG-global_cookie", Decimal(h->cookie.load())},
            {"PMA-DBG-ref", Decimal(ref)},
            {"PMA-DBG-expected_type", Decimal(expected_type)},
            {"PMA-DBG-expected_size", Decimal(expected_size)},
            {"PMA-DBG-block_size", block[0]},
            {"PMA-DBG-block_cookie", block[1]},
            {"PMA-DBG-block_type_id", block[2]},
            {"PMA-DBG-block_next", block[3]},
        },
        debug::CrashKeySize::Size32);
    // The dump is taken while the keys above are still set.
    debug::DumpWithoutCrashing(FROM_HERE, TimeDelta::FromDays(1));
  }
}

FileSegmentAllocator::FileSegmentAllocator(
    std::unique_ptr<MemoryMappedFile> file, size_t max_size, uint64_t id,
    std::string_view name, SegmentAccess access)
    : PersistentMemoryAllocator(file->data(),
                                max_size ? max_size : file->length(), 0, id,
                                name, access),
      file_(std::move(file)) {}

FileSegmentAllocator::~FileSegmentAllocator() = default;

void FileSegmentAllocator::FlushPartial(size_t length, bool) {
  if (read_only()) return;
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  ::FlushViewOfFile(file_->data(), std::min<size_t>(length, file_->length()));
}

SegmentIterator::SegmentIterator(PersistentMemoryAllocator* allocator)
    : allocator_(allocator) {}

SegmentRef SegmentIterator::Next(uint32_t* type, size_t* usable_size) {
  // The count snapshot taken before the walk is compared against the loop bound below.
  const uint32_t count = count_.load();
  SegmentRef last = last_.load();
  while (true) {
    auto* record = allocator_->ListRecord(last);
    if (!record) return 0;
    const SegmentRef next = record->next.load();
    if (next == PersistentMemoryAllocator::kListHead) return 0;
    auto* next_record = allocator_->CheckedRecord(next, 0, 0);
    if (!next_record) {
      allocator_->MarkCorrupt(true);
      return 0;
    }
    // The compare-exchange lets several threads share one iterator and gives each record to just
    // one of them; on failure last holds the newer position and the walk goes on from there.
    if (!last_.compare_exchange_strong(last, next)) continue;
    *type = next_record->type.load();
    // A list longer than the free pointer divided by kMinRecordSize records cannot be honest, so
    // more steps than that mean a loop.
    const uint32_t bound =
        std::min(allocator_->free_pointer(), allocator_->size()) /
        kMinRecordSize;
    if (count > bound) {
      allocator_->MarkCorrupt(true);
      return 0;
    }
    count_.fetch_add(1);
    if (usable_size) {
      *usable_size = next_record->size.load() -
                     PersistentMemoryAllocator::kRecordHeaderSize;
    }
    return next;
  }
}

SegmentRef SegmentIterator::NextMatching(uint32_t type, size_t* usable_size) {
  uint32_t found_type = 0;
  // Records of other types are passed over until a match or the end of the list.
  while (SegmentRef ref = Next(&found_type, usable_size)) {
    if (found_type == type) return ref;
  }
  return 0;
}

LazyPersistentAllocation::LazyPersistentAllocation(
    PersistentMemoryAllocator* allocator, std::atomic<SegmentRef>* slot,
    uint32_t type, size_t size, size_t offset)
    : allocator_(allocator),
      slot_(slot),
      type_(type),
      size_(static_cast<uint32_t>(size)),
      offset_(static_cast<uint32_t>(offset)) {
  CHECK(size <= 0xFFFFFFFF && offset <= 0xFFFFFFFF);
}

SegmentRef LazyPersistentAllocation::reference() const {
  return slot_ ? slot_->load() : 0;
}

std::span<uint8_t> LazyPersistentAllocation::Get() const {
  if (!allocator_ || !slot_) return {};
  // The slot is shared; the first caller to find it empty makes the record.
  SegmentRef ref = slot_->load();
  const bool found = ref != 0;
  bool race = false;
  if (!found) {
    const SegmentRef made = allocator_->Allocate(size_, type_);
    if (!made) return {};
    SegmentRef empty = 0;
    // Only one maker publishes its record. A loser retypes its own record to 0 and uses the
    // winner's reference; the space it took is not returned.
    if (slot_->compare_exchange_strong(empty, made)) {
      ref = made;
    } else {
      allocator_->ChangeRecordType(made, 0, type_, false);
      ref = empty;
      race = true;
    }
  }
  auto* data =
      static_cast<uint8_t*>(allocator_->GetRecordData(ref, type_, size_));
  // The span runs from offset_ to the end of the requested size; an offset beyond the size yields
  // no span.
  if (data && offset_ <= size_) return {data + offset_, size_ - offset_};
  // The slot names no usable record.
  auto neighbour = [&](int delta) -> std::string {
    if (ref != PersistentMemoryAllocator::kRecordCookie) return "N/A";
    return Uint64ToDecimalString(
        reinterpret_cast<const std::atomic<uint32_t>*>(slot_)[delta].load());
  };
  {
    ScopedDiagnosticKeys keys(
        {
            {"PMA-DBG-ref_value_before", neighbour(-1)},
            {"PMA-DBG-ref_value_after", neighbour(1)},
            {"PMA-DBG-ref_found", found ? "true" : "false"},
            {"PMA-DBG-race_detected", race ? "true" : "false"},
        },
        debug::CrashKeySize::Size32);
    allocator_->DumpWithoutCrashing(ref, type_, size_, true);
  }
  return {};
}

// Afterwards Get returns an empty span and reference() returns 0.
void LazyPersistentAllocation::Destroy() {
  allocator_ = nullptr;
  slot_ = nullptr;
}

}  // namespace base
