#ifndef COMPONENTS_ZUCC_BYTE_VIEW_H_
#define COMPONENTS_ZUCC_BYTE_VIEW_H_

// `ByteView` and `MutableByteView`: a start pointer and a size, owning
// nothing. The bytes must outlive the view. Taking a sub-view that does not
// fit stops the process: callers check regions that come from input before
// they take them.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/check.h"

namespace zucc {

template <typename T>
class BasicByteView {
 public:
  constexpr BasicByteView() = default;
  constexpr BasicByteView(T* data, size_t size) : data_(data), size_(size) {}
  // A writable view reads as a read-only one.
  template <typename U>
  requires(std::is_const_v<T>&& std::is_same_v<
           const U, T>) constexpr BasicByteView(BasicByteView<U>
                                                    other)  // NOLINT: implicit
      : data_(other.data()), size_(other.size()) {}

  T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() const { return data_; }
  T* end() const { return data_ + size_; }
  T& operator[](size_t i) const {
    CHECK(i < size_);
    return data_[i];
  }

  // Whether [offset, offset + size) lies inside the view.
  bool covers(uint64_t offset, uint64_t size) const {
    return offset <= size_ && size <= size_ - offset;
  }
  BasicByteView sub(uint64_t offset, uint64_t size) const {
    CHECK(covers(offset, size));
    return BasicByteView(data_ + offset, static_cast<size_t>(size));
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

using ByteView = BasicByteView<const uint8_t>;
using MutableByteView = BasicByteView<uint8_t>;

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_BYTE_VIEW_H_
