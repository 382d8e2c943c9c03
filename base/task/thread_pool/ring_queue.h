#ifndef BASE_TASK_THREAD_POOL_RING_QUEUE_H_
#define BASE_TASK_THREAD_POOL_RING_QUEUE_H_

// RingQueue<T>: a growable first-in first-out ring buffer of move-only
// records. One buffer slot always stays empty so that full and empty
// differ. It grows by a quarter when a push does not fit (to at least 3
// records) and shrinks lazily after pops, once at least half of it is
// free, so a queue that stays around one size does not reallocate.
// Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/check.h"

namespace base {

template <typename T>
class RingQueue {
 public:
  static constexpr size_t kMinCapacity = 3;

  RingQueue() = default;
  RingQueue(RingQueue&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        slots_(std::exchange(other.slots_, 0)),
        begin_(std::exchange(other.begin_, 0)),
        end_(std::exchange(other.end_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      Clear();
      buffer_ = std::move(other.buffer_);
      slots_ = std::exchange(other.slots_, 0);
      begin_ = std::exchange(other.begin_, 0);
      end_ = std::exchange(other.end_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  // Destroys the records front to back.
  ~RingQueue() { Clear(); }

  bool empty() const { return begin_ == end_; }
  size_t size() const {
    return end_ >= begin_ ? end_ - begin_ : slots_ - begin_ + end_;
  }
  size_t capacity() const { return slots_ == 0 ? 0 : slots_ - 1; }

  T& front() {
    CHECK(!empty());
    return *buffer_[begin_];
  }

  void push_back(T value) {
    const size_t count = size();
    if (count == capacity()) {
      const size_t current = capacity();
      Reallocate(std::max({count + 1, kMinCapacity, current + current / 4}));
    }
    buffer_[end_].emplace(std::move(value));
    end_ = (end_ + 1) % slots_;
  }

  T pop_front() {
    CHECK(!empty());
    T value = std::move(*buffer_[begin_]);
    buffer_[begin_].reset();
    begin_ = (begin_ + 1) % slots_;
    MaybeShrink();
    return value;
  }

  // Destroys every record, front to back, and frees the buffer.
  void Clear() {
    while (!empty()) {
      buffer_[begin_].reset();
      begin_ = (begin_ + 1) % slots_;
    }
    buffer_.reset();
    slots_ = begin_ = end_ = 0;
  }

 private:
  void MaybeShrink() {
    const size_t count = size();
    const size_t current = capacity();
    if (current <= kMinCapacity || current - count < count) return;
    const size_t wanted = std::max(kMinCapacity, count + count / 4);
    if (wanted < current) Reallocate(wanted);
  }

  // Moves the records in order into a buffer of `new_capacity` records.
  void Reallocate(size_t new_capacity) {
    const size_t count = size();
    auto buffer = std::make_unique<std::optional<T>[]>(new_capacity + 1);
    for (size_t i = 0; i < count; ++i) {
      const size_t from = (begin_ + i) % slots_;
      buffer[i].emplace(std::move(*buffer_[from]));
      buffer_[from].reset();
    }
    buffer_ = std::move(buffer);
    slots_ = new_capacity + 1;
    begin_ = 0;
    end_ = count;
  }

  std::unique_ptr<std::optional<T>[]> buffer_;
  size_t slots_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_RING_QUEUE_H_
