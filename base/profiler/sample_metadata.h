#ifndef BASE_PROFILER_SAMPLE_METADATA_H_
#define BASE_PROFILER_SAMPLE_METADATA_H_

// Metadata attached to samples and profiles. The process keeps one
// SampleMetadataStore of 50 items; a SampleMetadataReader holds the store's
// reader lock for its life, so the sampler takes one before suspending a
// thread and the sink copies items while the thread is suspended.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/synchronization/lock.h"

namespace base {

// A value applied to a whole profile.
struct ProfileMetadataRecord {
  uint64_t name_hash = 0;
  std::optional<int64_t> key;
  std::optional<DWORD> thread_id;
  int64_t value = 0;
};

class SampleMetadataStore {
 public:
  static constexpr size_t kMaxItems = 50;

  struct Item {
    std::atomic<bool> is_active{false};
    uint64_t name_hash = 0;
    std::optional<int64_t> key;
    std::optional<DWORD> thread_id;
    int64_t value = 0;
  };

  SampleMetadataStore() = default;
  SampleMetadataStore(const SampleMetadataStore&) = delete;
  SampleMetadataStore& operator=(const SampleMetadataStore&) = delete;

  Lock& reader_lock() { return reader_lock_; }
  const Item& item(size_t index) const { return items_[index]; }

 private:
  Item items_[kMaxItems];
  uint64_t items_in_use_ = 0;
  uint64_t inactive_items_ = 0;
  Lock write_lock_;
  Lock reader_lock_;
};

// The process's store, made on first use and never destroyed.
SampleMetadataStore* GetSampleMetadataStore();

class SampleMetadataReader {
 public:
  SampleMetadataReader(SampleMetadataStore* store, DWORD thread_id);
  SampleMetadataReader(const SampleMetadataReader&) = delete;
  SampleMetadataReader& operator=(const SampleMetadataReader&) = delete;
  ~SampleMetadataReader();

  SampleMetadataStore* store() const { return store_; }
  DWORD thread_id() const { return thread_id_; }

 private:
  SampleMetadataStore* const store_;
  const DWORD thread_id_;
};

}  // namespace base

#endif  // BASE_PROFILER_SAMPLE_METADATA_H_
