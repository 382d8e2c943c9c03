#ifndef COMPONENTS_UPDATE_CLIENT_PATCHER_H_
#define COMPONENTS_UPDATE_CLIENT_PATCHER_H_

// The factory of the patchers that apply differential updates.
// Only its sharing is here; the patchers themselves come with the
// engine's operations.

#include "base/atomic_ref_count.h"

namespace update_client {

// Shared across sequences (thread-safe count).
class PatcherFactory {
 public:
  PatcherFactory(const PatcherFactory&) = delete;
  PatcherFactory& operator=(const PatcherFactory&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  PatcherFactory() = default;
  virtual ~PatcherFactory() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PATCHER_H_
