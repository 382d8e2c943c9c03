/*
 * Provides the process's single heap-allocated store, created on first call and never freed, and
 * ties the store's reader lock to a reader's lifetime: the constructor acquires it and the
 * destructor releases it.
 */
#include "base/profiler/sample_metadata.h"

namespace base {

SampleMetadataStore* GetSampleMetadataStore() {
  static SampleMetadataStore* const store = new SampleMetadataStore();
  return store;
}

SampleMetadataReader::SampleMetadataReader(SampleMetadataStore* store,
                                           DWORD thread_id)
    : store_(store), thread_id_(thread_id) {
  store_->reader_lock().Acquire();
}

SampleMetadataReader::~SampleMetadataReader() {
  store_->reader_lock().Release();
}

}  // namespace base
