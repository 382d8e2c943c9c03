#ifndef UPDATER_UPDATE_SERVICE_INTERNAL_H_
#define UPDATER_UPDATE_SERVICE_INTERNAL_H_

// The updater's internal interface, served by every version's server
// whatever its duty: Run asks the active server to run its periodic tasks,
// Hello only reaches the server. Each completion runs once, on the
// caller's sequence, when the call has finished (also when it failed).
//
// Shared by reference with a thread-safe count.

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"

namespace updater {

class UpdateServiceInternal {
 public:
  UpdateServiceInternal(const UpdateServiceInternal&) = delete;
  UpdateServiceInternal& operator=(const UpdateServiceInternal&) = delete;

  virtual void Run(base::OnceClosure callback) = 0;
  virtual void Hello(base::OnceClosure callback) = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  UpdateServiceInternal() = default;
  virtual ~UpdateServiceInternal() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace updater

#endif  // UPDATER_UPDATE_SERVICE_INTERNAL_H_
