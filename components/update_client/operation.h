#ifndef COMPONENTS_UPDATE_CLIENT_OPERATION_H_
#define COMPONENTS_UPDATE_CLIENT_OPERATION_H_

// The contract of the operations of a pipeline ("download", "puff", "zucc",
// "xz", "crx3", "run"): an operation takes the file that the one before it
// produced and answers, once and always through a posted task on the
// sequence that started it, either the file it produced or passes on, or
// an error triple. It returns a closure that asks it to stop.

#include <cstdint>
#include <variant>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/values.h"

namespace update_client {

// (category, code, extra code); all zero means success.
struct OperationError {
  int32_t category = 0;
  int32_t code = 0;
  int32_t extra = 0;

  bool operator==(const OperationError&) const = default;
};

using OperationResult = std::variant<base::FilePath, OperationError>;
using OperationCompleteCallback = base::OnceCallback<void(const OperationResult&)>;
using Operation = base::OnceCallback<base::OnceClosure(
    const base::FilePath& input, OperationCompleteCallback callback)>;

// The cancellation token that a pipeline and its operations share. Used on
// one sequence; the count is atomic so tokens may travel in tasks.
class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // Marks the token cancelled and runs the stored closure.
  void Cancel();
  // Runs `callback` at once when cancelled, else stores it in place of the
  // previous one (which is dropped unrun).
  void OnCancel(base::OnceClosure callback);
  // Drops the stored closure.
  void Clear();
  bool IsCancelled() const { return cancelled_; }

  // A closure that cancels this token.
  base::OnceClosure MakeCancelClosure();

 private:
  ~Cancellation() = default;

  mutable base::AtomicRefCount ref_count_;
  bool cancelled_ = false;
  base::OnceClosure callback_;
};

// "eventtype", "eventresult" (1 when the category is 0) and "errorcat",
// "errorcode", "extracode1" when not 0.
base::ValueDict MakeOperationEvent(const OperationError& error,
                                   int32_t event_type);
base::ValueDict MakeOperationResultEvent(const OperationResult& result,
                                         int32_t event_type);

// Error categories of the engine.
enum OperationErrorCategory : int32_t {
  kCategoryNone = 0,
  kCategoryDownload = 1,
  kCategoryUnpack = 2,
  kCategoryInstall = 3,
  kCategoryService = 4,
  kCategoryUpdateCheck = 5,
};

// Unpack-category codes of the patch and xz operations.
enum PatchOperationError : int32_t {
  kDeltaOperationFailure = 14,
  kXzFailed = 27,
  kPatchOutputHashMismatch = 28,
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OPERATION_H_
