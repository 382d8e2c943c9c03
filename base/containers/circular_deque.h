#ifndef BASE_CONTAINERS_CIRCULAR_DEQUE_H_
#define BASE_CONTAINERS_CIRCULAR_DEQUE_H_

// CircularDeque<T>: a double-ended queue kept in one contiguous ring buffer.
//
// The buffer has capacity + 1 slots; one slot always stays unused so that a
// full ring differs from an empty one. Growing picks the larger of the
// needed size and capacity * 5/4 (at least 3); after a removal the buffer
// shrinks to size * 5/4 (at least 3) once more than half of it is unused.
// The buffer comes from the process allocator. Elements are moved, never
// copied, when the buffer is replaced, so move-only types such as
// once-callbacks are fine. A default-constructed deque owns no buffer. Not
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/memory/allocation.h"

namespace base {

// Destroys the elements in the slots [first, last) of a ring of `slots`
// slots, wrapping past the end of the buffer when first > last: the tail of
// the buffer goes first, then its head. first == last destroys nothing.
template <typename T>
void DestroyClosureDequeRange(T* buffer, size_t slots, size_t first,
                              size_t last) {
  if (first == last) return;
  if (first < last) {
    for (size_t i = first; i < last; ++i) buffer[i].~T();
    return;
  }
  for (size_t i = first; i < slots; ++i) buffer[i].~T();
  for (size_t i = 0; i < last; ++i) buffer[i].~T();
}

template <typename T>
class CircularDeque {
  // The process allocator gives the alignment of the widest scalar.
  static_assert(alignof(T) <= alignof(std::max_align_t));

 public:
  static constexpr size_t kMinCapacity = 3;

  CircularDeque() = default;
  CircularDeque(const CircularDeque&) = delete;
  CircularDeque& operator=(const CircularDeque&) = delete;
  CircularDeque(CircularDeque&& other) noexcept { Swap(other); }
  CircularDeque& operator=(CircularDeque&& other) noexcept {
    if (this != &other) {
      Clear();
      FreeBuffer();
      Swap(other);
    }
    return *this;
  }
  ~CircularDeque() {
    Clear();
    FreeBuffer();
  }

  size_t size() const {
    return end_ >= begin_ ? end_ - begin_ : end_ + slots_ - begin_;
  }
  bool empty() const { return begin_ == end_; }
  size_t capacity() const { return slots_ == 0 ? 0 : slots_ - 1; }

  T& front() {
    CHECK(!empty());
    return buffer_[begin_];
  }
  T& back() {
    CHECK(!empty());
    return buffer_[end_ == 0 ? slots_ - 1 : end_ - 1];
  }
  // Element `i` counted from the front.
  T& operator[](size_t i) {
    CHECK(i < size());
    size_t slot = begin_ + i;
    if (slot >= slots_) slot -= slots_;
    return buffer_[slot];
  }

  T& PushBack(T&& value) { return EmplaceBack(std::move(value)); }

  template <typename... A>
  T& EmplaceBack(A&&... args) {
    Grow(1);
    T* slot = new (&buffer_[end_]) T(std::forward<A>(args)...);
    end_ = end_ + 1 == slots_ ? 0 : end_ + 1;
    return *slot;
  }

  void PopFront() {
    CHECK(!empty());
    buffer_[begin_].~T();
    begin_ = begin_ + 1 == slots_ ? 0 : begin_ + 1;
    Shrink();
  }

  // Destroys every element; the buffer is kept.
  void Clear() {
    if (!buffer_) return;
    DestroyClosureDequeRange(buffer_, slots_, begin_, end_);
    begin_ = end_ = 0;
  }

  void Swap(CircularDeque& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(slots_, other.slots_);
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
  }

 private:
  void Grow(size_t extra) {
    const size_t size_now = size();
    CHECK(extra <=
          static_cast<size_t>(std::numeric_limits<int64_t>::max()) - size_now);
    const size_t needed = size_now + extra;
    const size_t cap = capacity();
    if (cap >= needed) return;
    size_t new_capacity = cap + cap / 4;
    if (new_capacity < needed) new_capacity = needed;
    if (new_capacity < kMinCapacity) new_capacity = kMinCapacity;
    Reallocate(new_capacity);
  }

  void Shrink() {
    const size_t cap = capacity();
    if (cap <= kMinCapacity) return;
    const size_t size_now = size();
    if (cap - size_now < size_now) return;
    size_t new_capacity = size_now + size_now / 4;
    if (new_capacity < kMinCapacity) new_capacity = kMinCapacity;
    if (new_capacity < cap) Reallocate(new_capacity);
  }

  void Reallocate(size_t new_capacity) {
    const size_t new_slots = new_capacity + 1;
    CHECK(new_slots <= std::numeric_limits<size_t>::max() / sizeof(T));
    T* fresh = static_cast<T*>(
        ::operator new (new_slots * sizeof(T), std::align_val_t{alignof(T)}));
    const size_t count = size();
    size_t to = 0;
    auto move_range = [&](size_t from, size_t until) {
      for (size_t i = from; i < until; ++i) {
        new (&fresh[to++]) T(std::move(buffer_[i]));
        buffer_[i].~T();
      }
    };
    if (begin_ <= end_) {
      move_range(begin_, end_);
    } else {
      move_range(begin_, slots_);
      move_range(0, end_);
    }
    FreeBuffer();
    buffer_ = fresh;
    slots_ = new_slots;
    begin_ = 0;
    end_ = count;
  }

  void FreeBuffer() {
    if (!buffer_) return;
    ::operator delete (buffer_, std::align_val_t{alignof(T)});
    buffer_ = nullptr;
    slots_ = begin_ = end_ = 0;
  }

  T* buffer_ = nullptr;
  size_t slots_ = 0;  // capacity + 1, or 0 without a buffer.
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_CONTAINERS_CIRCULAR_DEQUE_H_
