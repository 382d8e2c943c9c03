#ifndef COMPONENTS_UPDATE_CLIENT_PATCHER_H_
#define COMPONENTS_UPDATE_CLIENT_PATCHER_H_

// What the engine's patch operations apply differential patches with. The
// updater's implementation runs each patch in a worker process.

#include <cstdint>

#include "base/atomic_ref_count.h"
#include "base/files/file.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"

namespace update_client {

class Patcher {
 public:
  // The patcher's result: 1 is success of ApplyPuffdiff, 0 of ApplyZucc;
  // other values are the patch format's own failure codes or the codes of
  // a failed worker.
  using PatchCompleteCallback = base::OnceCallback<void(int32_t result)>;

  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  // Each takes the three open files and answers once.
  virtual void ApplyPuffdiff(base::File old_file, base::File patch_file,
                             base::File output_file,
                             PatchCompleteCallback callback) const = 0;
  virtual void ApplyZucc(base::File old_file, base::File patch_file,
                         base::File output_file,
                         PatchCompleteCallback callback) const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  Patcher() = default;
  virtual ~Patcher() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

class PatcherFactory {
 public:
  PatcherFactory(const PatcherFactory&) = delete;
  PatcherFactory& operator=(const PatcherFactory&) = delete;

  virtual base::RefPtr<Patcher> Create() const = 0;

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
