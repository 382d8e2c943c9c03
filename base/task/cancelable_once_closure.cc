/*
 * Hands out closures bound to Run() through the holder's weak-pointer factory. Reset, Cancel and
 * Run each invalidate that factory, so every closure handed out before then does nothing.
 */
#include "base/task/cancelable_once_closure.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"

namespace base {

CancelableOnceClosure::CancelableOnceClosure() = default;

CancelableOnceClosure::CancelableOnceClosure(OnceClosure closure)
    : closure_(std::move(closure)) {}

CancelableOnceClosure::~CancelableOnceClosure() = default;

void CancelableOnceClosure::Reset(OnceClosure closure) {
  // Invalidated before the swap, so closures handed out for the old closure never run the new one.
  factory_.InvalidateWeakPointers();
  closure_ = std::move(closure);
}

void CancelableOnceClosure::Cancel() {
  factory_.InvalidateWeakPointers();
  closure_.Reset();
}

void CancelableOnceClosure::Run() {
  // No sibling closure may run the held one again.
  factory_.InvalidateWeakPointers();
  CHECK(closure_);
  std::move(closure_).Run();
}

OnceClosure MakeWeakRunOnceClosure(CancelableOnceClosure& holder) {
  // An empty holder yields a null closure instead of a bound one.
  if (holder.closure_.is_null()) return OnceClosure();
  return BindOnce(&CancelableOnceClosure::Run,
                  holder.factory_.GetWeakPointer());
}

}  // namespace base
