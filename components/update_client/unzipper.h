#ifndef COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_
#define COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_

// The factory of the unzippers that the engine extracts packages with.
// Only its sharing is here; the unzippers themselves come with the
// engine's operations.

#include "base/atomic_ref_count.h"

namespace update_client {

// Shared across sequences (thread-safe count).
class UnzipperFactory {
 public:
  UnzipperFactory(const UnzipperFactory&) = delete;
  UnzipperFactory& operator=(const UnzipperFactory&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  UnzipperFactory() = default;
  virtual ~UnzipperFactory() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_
