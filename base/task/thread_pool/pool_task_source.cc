/*
 * Provides the base that thread groups schedule, plus SourceTransaction, a movable owner of one
 * source's lock. A SourceTransaction can only be made by LockSource, which acquires the lock;
 * ending, destroying or overwriting it releases the lock once. The public run and clear operations
 * either use a transaction the caller already holds or take the lock themselves, then call the
 * subclass hooks. A source is destroyed by the Release that drops its count from 1.
 */
#include "base/task/thread_pool/pool_task_source.h"

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/task/thread_pool/thread_type_ceiling.h"

namespace base {

// Only LockSource builds a transaction this way, so every non-empty transaction holds its source's
// lock.
SourceTransaction::SourceTransaction(PoolTaskSource* source) : source_(source) {
  source_->lock_.Acquire();
}

SourceTransaction::SourceTransaction(SourceTransaction&& other) noexcept
    : source_(std::exchange(other.source_, nullptr)) {}

SourceTransaction& SourceTransaction::operator=(
    SourceTransaction&& other) noexcept {
  // The self-check matters: ending first and then reading from the same object would lose the
  // source pointer after releasing its lock.
  if (this != &other) {
    End();
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

SourceTransaction::~SourceTransaction() { End(); }

void SourceTransaction::End() {
  // Nulling the pointer before releasing makes End safe to call again, and the destructor after an
  // early End does nothing.
  if (PoolTaskSource* source = std::exchange(source_, nullptr)) {
    source->lock_.Release();
  }
}

const TaskTraits& SourceTransaction::traits() const {
  CHECK(source_);
  return source_->traits_;
}

void SourceTransaction::UpdatePriority(TaskPriority priority) {
  CHECK(source_);
  source_->traits_.UpdatePriority(priority);
  // The raw priority number becomes the effective priority, for example kUserBlocking stores 2.
  source_->effective_priority_.store(static_cast<uint32_t>(priority),
                                     std::memory_order_relaxed);
}

bool SourceTransaction::MarkReady() {
  CHECK(source_);
  return source_->MarkReady();
}

PoolTaskSource::PoolTaskSource(const TaskTraits& traits,
                               ExecutionMode execution_mode,
                               ThreadType posting_thread_type)
    : traits_(traits),
      shutdown_behavior_(traits.shutdown_behavior()),
      effective_priority_(EffectivePriority(traits, posting_thread_type)),
      posting_thread_type_(posting_thread_type),
      execution_mode_(execution_mode) {
  // Shutdown behaviours numbered above kBlockShutdown stop the process.
  CHECK_LE(static_cast<int>(shutdown_behavior_),
           static_cast<int>(TaskShutdownBehavior::kBlockShutdown));
}

PoolTaskSource::~PoolTaskSource() = default;

void PoolTaskSource::AddRef() const {
  // Relaxed ordering is enough to add a reference, because the caller already holds one. The CHECK
  // stops on a negative count or on overflow past INT32_MAX.
  const int32_t previous = ref_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK(previous >= 0 && previous < INT32_MAX);
}

void PoolTaskSource::Release() const {
  // Acquire-release ordering makes every earlier owner's writes visible to the thread that deletes
  // the source.
  const int32_t previous = ref_count_.fetch_sub(1, std::memory_order_acq_rel);
  CHECK_GT(previous, 0);
  if (previous == 1) delete this;
}

SourceTransaction PoolTaskSource::LockSource() {
  return SourceTransaction(this);
}

uint32_t PoolTaskSource::ComputeEffectivePriority() const {
  return EffectivePriority(traits_, posting_thread_type_);
}

void PoolTaskSource::CheckTransaction(
    const SourceTransaction* transaction) const {
  // Stops the process if the transaction locks a different source; the callers pass a non-null
  // transaction.
  CHECK(transaction->source() == this);
}

PoolTask PoolTaskSource::TakeNextTask(SourceTransaction* transaction) {
  // A given transaction means the caller already holds the lock; taking it again here would
  // deadlock.
  if (transaction) {
    CheckTransaction(transaction);
    return TakeNextTaskLocked();
  }
  // The same pattern repeats in FinishRun, ShouldRequeue and Clear: verify the caller's
  // transaction, or else lock for the single call.
  AutoLock lock(lock_);
  return TakeNextTaskLocked();
}

bool PoolTaskSource::FinishRun(SourceTransaction* transaction) {
  if (transaction) {
    CheckTransaction(transaction);
    return FinishRunLocked();
  }
  AutoLock lock(lock_);
  return FinishRunLocked();
}

bool PoolTaskSource::ShouldRequeue(TimeTicks now,
                                   SourceTransaction* transaction) {
  if (transaction) {
    CheckTransaction(transaction);
    return ShouldRequeueLocked(now);
  }
  AutoLock lock(lock_);
  return ShouldRequeueLocked(now);
}

std::optional<PoolTask> PoolTaskSource::Clear(SourceTransaction* transaction) {
  if (transaction) {
    CheckTransaction(transaction);
    return ClearLocked();
  }
  AutoLock lock(lock_);
  return ClearLocked();
}

}  // namespace base
