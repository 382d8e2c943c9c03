/*
 * Implements the reference counting behind weak pointers. A `WeakRefOwner` holds one reference on
 * its current `WeakRefFlag` and each `WeakRef` holds another; whoever releases last deletes the
 * flag. Invalidation only marks the flag, so references can outlive their owner and still read it
 * safely.
 */
#include "base/memory/weak_pointer.h"

namespace base::internal {

WeakRefFlag* WeakRefFlag::Create() {
  auto* flag = new WeakRefFlag();
  flag->AddRef();
  return flag;
}

void WeakRefFlag::Release() {
  if (ref_count_.Decrement()) delete this;
}

WeakRef::WeakRef(const WeakRef& other) : flag_(other.flag_) {
  if (flag_) flag_->AddRef();
}

WeakRef& WeakRef::operator=(const WeakRef& other) {
  // The new flag gains its reference before the old one is released, so self-assignment never
  // drops the count to zero.
  if (other.flag_) other.flag_->AddRef();
  WeakRefFlag* old = std::exchange(flag_, other.flag_);
  if (old) old->Release();
  return *this;
}

WeakRef& WeakRef::operator=(WeakRef&& other) noexcept {
  WeakRefFlag* old = std::exchange(flag_, std::exchange(other.flag_, nullptr));
  if (old) old->Release();
  return *this;
}

WeakRef::~WeakRef() {
  if (flag_) flag_->Release();
}

WeakRefOwner::WeakRefOwner() : flag_(WeakRefFlag::Create()) {}

WeakRefOwner::~WeakRefOwner() {
  // Marking first means every outstanding reference reads invalid once the owner's own reference
  // is gone.
  flag_->Invalidate();
  std::exchange(flag_, nullptr)->Release();
}

WeakRef WeakRefOwner::GetRef() const {
  flag_->AddRef();
  return WeakRef(flag_);
}

void WeakRefOwner::InvalidateAndRenew() {
  flag_->Invalidate();
  WeakRefFlag* old = std::exchange(flag_, WeakRefFlag::Create());
  old->Release();
}

}  // namespace base::internal
