#ifndef COMPONENTS_ZUCC_BYTE_CURSOR_H_
#define COMPONENTS_ZUCC_BYTE_CURSOR_H_

// `ByteCursor`: a `ByteView` consumed from the front. Every read either
// succeeds and advances, or fails and leaves the cursor unchanged; only
// `Skip` moves on a failure (to the end). Values are little-endian.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "components/zucc/byte_view.h"

namespace zucc {

class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(ByteView view) : view_(view) {}
  // Starts `offset` bytes in; past the end gives an empty cursor.
  ByteCursor(ByteView view, size_t offset) : view_(view) { Skip(offset); }

  ByteView remaining() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  // A fixed-width value or fixed-layout record of trivially copyable type.
  template <typename T>
  bool GetValue(T* out) {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(std::endian::native == std::endian::little);
    if (view_.size() < sizeof(T)) return false;
    std::memcpy(out, view_.data(), sizeof(T));
    view_ = ByteView(view_.data() + sizeof(T), view_.size() - sizeof(T));
    return true;
  }

  // The next `n` bytes as a view.
  bool ReadRegion(size_t n, ByteView* out) {
    if (view_.size() < n) return false;
    *out = ByteView(view_.data(), n);
    view_ = ByteView(view_.data() + n, view_.size() - n);
    return true;
  }

  // Advances by `n`; with fewer left, moves to the end and returns false.
  bool Skip(size_t n) {
    if (view_.size() < n) {
      view_ = ByteView(view_.end(), 0);
      return false;
    }
    view_ = ByteView(view_.data() + n, view_.size() - n);
    return true;
  }

  bool PeekMatches(std::string_view bytes) const {
    return view_.size() >= bytes.size() &&
           std::memcmp(view_.data(), bytes.data(), bytes.size()) == 0;
  }
  bool ConsumeIfMatches(std::string_view bytes) {
    if (!PeekMatches(bytes)) return false;
    Skip(bytes.size());
    return true;
  }

 private:
  ByteView view_;
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_BYTE_CURSOR_H_
