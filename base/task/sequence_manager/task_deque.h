/*
 * A growable ring buffer of Task used as a FIFO that can also take tasks at the front. Logical
 * index i lives at buffer_[(head_ + i) & mask()], which works because capacity_ is zero or a power
 * of two: Grow starts at 4 and doubles. The buffer is raw storage from operator new, tasks are
 * built in it with placement new and destroyed by hand, so only the size_ slots counted from head_
 * hold live objects.
 */
#ifndef BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
#define BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_

// TaskDeque: the double-ended queue of tasks inside task queues and work
// queues, a ring buffer whose capacity is a power of two. It keeps its
// buffer when it empties, and the incoming and work queues trade buffers by
// swapping, so a thread that posts and runs tasks at a steady rate
// allocates nothing for the queues themselves. ShrinkToFit gives spare room
// back. Not thread-safe.

#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/tasks.h"

namespace base::sequence_manager::internal {

class TaskDeque {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Task;
    using difference_type = std::ptrdiff_t;
    using pointer = Task*;
    using reference = Task&;

    // Holds an index rather than a pointer, so it still resolves after Grow; equality compares
    // only the index.
    Iterator(TaskDeque* deque, size_t index) : deque_(deque), index_(index) {}
    Task& operator*() const { return deque_->at(index_); }
    Task* operator->() const { return &deque_->at(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const Iterator& other) const {
      return index_ == other.index_;
    }

   private:
    TaskDeque* deque_;
    size_t index_;
  };

  TaskDeque() = default;
  // Swapping with a freshly built deque leaves other with no buffer, zero capacity and no tasks.
  TaskDeque(TaskDeque&& other) noexcept { swap(other); }
  TaskDeque& operator=(TaskDeque&& other) noexcept {
    // The temporary takes other's contents, then this deque's old ones, which its destructor
    // frees.
    TaskDeque(std::move(other)).swap(*this);
    return *this;
  }
  TaskDeque(const TaskDeque&) = delete;
  TaskDeque& operator=(const TaskDeque&) = delete;
  ~TaskDeque() {
    clear();
    ::operator delete(buffer_);
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Task& front() { return at(0); }
  const Task& front() const { return buffer_[head_]; }
  Task& back() { return at(size_ - 1); }
  const Task& back() const { return buffer_[(head_ + size_ - 1) & mask()]; }
  // Example: capacity 8, head_ 6, index 3 maps to slot (6 + 3) & 7 = 1.
  Task& at(size_t index) { return buffer_[(head_ + index) & mask()]; }
  const Task& at(size_t index) const {
    return buffer_[(head_ + index) & mask()];
  }

  template <typename... Args>
  Task& emplace_back(Args&&... args) {
    // Grow re-packs the tasks into slots 0 to size_ - 1, so the slot below is computed only after
    // it.
    if (size_ == capacity_) Grow();
    Task* slot = &buffer_[(head_ + size_) & mask()];
    new (slot) Task(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void push_back(Task task) { emplace_back(std::move(task)); }
  void push_front(Task task) {
    if (size_ == capacity_) Grow();
    // Steps head_ back one slot with wraparound: capacity 4 and head_ 0 give head_ 3.
    head_ = (head_ + capacity_ - 1) & mask();
    new (&buffer_[head_]) Task(std::move(task));
    ++size_;
  }
  void pop_front() {
    CHECK(size_ != 0);
    buffer_[head_].~Task();
    head_ = (head_ + 1) & mask();
    --size_;
  }
  void clear() {
    while (size_) pop_front();
    // The buffer is kept for reuse; only ShrinkToFit or the destructor frees it.
    head_ = 0;
  }
  void swap(TaskDeque& other) noexcept {
    std::swap(buffer_, other.buffer_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }
  void ShrinkToFit() {
    // Only an empty deque gives its buffer back; one that holds tasks is left unchanged.
    if (size_ != 0 || !buffer_) return;
    ::operator delete(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, size_); }

 private:
  static constexpr size_t kMinCapacity = 4;

  size_t mask() const { return capacity_ - 1; }

  void Grow() {
    const size_t new_capacity = capacity_ ? capacity_ * 2 : kMinCapacity;
    // A doubling that wraps around does not exceed the old capacity, so this check stops it.
    CHECK(new_capacity > capacity_);
    Task* fresh =
        static_cast<Task*>(::operator new(new_capacity * sizeof(Task)));
    for (size_t i = 0; i < size_; ++i) {
      Task& old = at(i);
      new (&fresh[i]) Task(std::move(old));
      old.~Task();
    }
    ::operator delete(buffer_);
    buffer_ = fresh;
    capacity_ = new_capacity;
    head_ = 0;
  }

  Task* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_TASK_DEQUE_H_
