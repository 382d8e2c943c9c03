#ifndef BASE_TASK_THREAD_POOL_RING_QUEUE_H_
#define BASE_TASK_THREAD_POOL_RING_QUEUE_H_

// RingQueue<T>: a growable first-in first-out ring buffer of move-only
// records. One buffer slot always stays empty so that full and empty
// differ. It grows by a quarter when a push does not fit (to at least 3
// records) and shrinks lazily after pops, once at least half of it is
// free, so a queue that stays around one size does not reallocate.
// A queue that never holds more than one record at a time allocates
// nothing: that record stays in an inline slot until a second one comes
// (most pool sequences carry a single task, and the process heap is a
// shared lock that every poster and worker would otherwise take once more
// per task). capacity() counts the buffer only. Not thread-safe.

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
      : inline_(std::move(other.inline_)),
        buffer_(std::move(other.buffer_)),
        slots_(std::exchange(other.slots_, 0)),
        begin_(std::exchange(other.begin_, 0)),
        end_(std::exchange(other.end_, 0)) {
    other.inline_.reset();
  }
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      Clear();
      inline_ = std::move(other.inline_);
      other.inline_.reset();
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

  bool empty() const { return !inline_ && begin_ == end_; }
  size_t size() const {
    if (inline_) return 1;
    return end_ >= begin_ ? end_ - begin_ : slots_ - begin_ + end_;
  }
  size_t capacity() const { return slots_ == 0 ? 0 : slots_ - 1; }

  T& front() {
    CHECK(!empty());
    if (inline_) return *inline_;
    return *buffer_[begin_];
  }

  void push_back(T value) {
    if (slots_ == 0 && !inline_) {
      inline_.emplace(std::move(value));
      return;
    }
    const size_t count = size();
    if (inline_ || count == capacity()) {
      const size_t current = capacity();
      Reallocate(std::max({count + 1, kMinCapacity, current + current / 4}));
    }
    buffer_[end_].emplace(std::move(value));
    end_ = (end_ + 1) % slots_;
  }

  T pop_front() {
    CHECK(!empty());
    if (inline_) {
      T value = std::move(*inline_);
      inline_.reset();
      return value;
    }
    T value = std::move(*buffer_[begin_]);
    buffer_[begin_].reset();
    begin_ = (begin_ + 1) % slots_;
    MaybeShrink();
    return value;
  }

  // Destroys every record, front to back, and frees the buffer.
  void Clear() {
    inline_.reset();
    while (begin_ != end_) {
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
  // The inline slot is only ever used without a buffer, so at most one of
  // them holds records.
  void Reallocate(size_t new_capacity) {
    const size_t count = size();
    auto buffer = std::make_unique<std::optional<T>[]>(new_capacity + 1);
    if (inline_) {
      buffer[0].emplace(std::move(*inline_));
      inline_.reset();
      buffer_ = std::move(buffer);
      slots_ = new_capacity + 1;
      begin_ = 0;
      end_ = 1;
      return;
    }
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

  std::optional<T> inline_;
  std::unique_ptr<std::optional<T>[]> buffer_;
  size_t slots_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace base

#endif  // BASE_TASK_THREAD_POOL_RING_QUEUE_H_
