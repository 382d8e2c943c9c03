#ifndef BASE_THREADING_SEQUENCE_BOUND_H_
#define BASE_THREADING_SEQUENCE_BOUND_H_

// SequenceBound<T> lets code on one sequence own a T that is constructed,
// used and destroyed on another sequence (a task runner). The storage is
// allocated at once, but construction, every call and destruction are tasks
// posted to the target runner, so they run there in posting order.
//
//   SequenceBound<Connector> connector(io_runner, name);
//   connector.PostTaskWithThisObject(
//       BindOnce([](Connector* c) { c->Listen(); }));
//   connector.Reset();  // Destroyed on `io_runner` after Listen.
//
// The holder is move-only and used on its owner's sequence; the object is
// touched only on the target sequence. A construction that the runner drops
// unrun is remembered, so the later destruction only frees the storage. A
// runner that refuses the destruction leaves the object and its storage
// alive rather than touching them on the wrong sequence.

#include <new>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/memory/allocation.h"
#include "base/memory/ref_ptr.h"
#include "base/task/aligned_alloc.h"
#include "base/task/sequenced_task_runner.h"

namespace base {

template <typename T>
class SequenceBound {
 public:
  SequenceBound() = default;

  template <typename... Args>
  explicit SequenceBound(RefPtr<SequencedTaskRunner> task_runner,
                         Args&&... args) {
    Construct(std::move(task_runner), std::forward<Args>(args)...);
  }

  SequenceBound(const SequenceBound&) = delete;
  SequenceBound& operator=(const SequenceBound&) = delete;
  SequenceBound(SequenceBound&& other) noexcept
      : storage_(std::exchange(other.storage_, nullptr)),
        object_(std::exchange(other.object_, nullptr)),
        task_runner_(std::move(other.task_runner_)) {}
  SequenceBound& operator=(SequenceBound&& other) noexcept {
    if (this != &other) {
      Reset();
      storage_ = std::exchange(other.storage_, nullptr);
      object_ = std::exchange(other.object_, nullptr);
      task_runner_ = std::move(other.task_runner_);
    }
    return *this;
  }
  ~SequenceBound() { Reset(); }

  // Allocates the storage now and posts the construction of a T from
  // `args` to `task_runner`. An object held before is reset first.
  template <typename... Args>
  void Construct(RefPtr<SequencedTaskRunner> task_runner, Args&&... args) {
    Reset();
    task_runner_ = std::move(task_runner);
    auto* storage = static_cast<Storage*>(
        AlignedAllocOrTrap(sizeof(Storage), alignof(Storage)));
    storage->constructed = false;
    storage_ = storage;
    object_ = reinterpret_cast<T*>(storage->object);
    // Dropped unrun, the task destroys the arguments and leaves the storage
    // alone.
    task_runner_->PostTask(
        FROM_HERE, BindOnce(
                       [](Storage* storage, std::decay_t<Args>... bound) {
                         new (storage->object) T(std::move(bound)...);
                         storage->constructed = true;
                       },
                       storage, std::forward<Args>(args)...));
  }

  // Posts `callback` with the object; it queues behind the construction.
  bool PostTaskWithThisObject(OnceCallback<void(T*)> callback) const {
    CHECK(object_) << "no object";
    return task_runner_->PostTask(
        FROM_HERE, BindOnce([](OnceCallback<void(T*)> callback,
                               T* object) { std::move(callback).Run(object); },
                            std::move(callback), object_));
  }

  // Posts the destruction of the object, if any, and empties the holder.
  void Reset() {
    if (storage_) {
      task_runner_->PostTask(
          FROM_HERE,
          BindOnce(&SequenceBound::Destruct, std::exchange(object_, nullptr),
                   std::exchange(storage_, nullptr)));
    }
    task_runner_.reset();
  }

  bool is_null() const { return storage_ == nullptr; }
  explicit operator bool() const { return !is_null(); }

  const RefPtr<SequencedTaskRunner>& task_runner() const {
    return task_runner_;
  }

 private:
  // The object's bytes, and whether its construction ran; only the target
  // sequence touches either.
  struct Storage {
    alignas(T) unsigned char object[sizeof(T)];
    bool constructed;
  };

  static void Destruct(T* object, void* storage) {
    if (static_cast<Storage*>(storage)->constructed) object->~T();
    AlignedFree(storage);
  }

  void* storage_ = nullptr;
  T* object_ = nullptr;
  RefPtr<SequencedTaskRunner> task_runner_;
};

}  // namespace base

#endif  // BASE_THREADING_SEQUENCE_BOUND_H_
