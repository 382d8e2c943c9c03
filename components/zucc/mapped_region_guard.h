#ifndef COMPONENTS_ZUCC_MAPPED_REGION_GUARD_H_
#define COMPONENTS_ZUCC_MAPPED_REGION_GUARD_H_

// `MappedRegionGuard` turns a paging error inside one of its mapped ranges
// (a disk read error, a full disk) into a result instead of the end of the
// process. `Run` calls a function; an EXCEPTION_IN_PAGE_ERROR raised on the
// calling thread at an address inside a held range abandons the function
// at once, without unwinding it, and `Run` returns false with the status
// remembered. Objects the function made on its own stack are not destroyed
// then: keep anything that owns a resource outside it. Every other
// exception, and any raised on another thread, passes by. One thread, one
// `Run` at a time.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zucc {

class MappedRegionGuard {
 public:
  MappedRegionGuard() = default;
  MappedRegionGuard(const MappedRegionGuard&) = delete;
  MappedRegionGuard& operator=(const MappedRegionGuard&) = delete;

  // Ranges never overlap: an overlapping one stops the process.
  void Add(const void* start, size_t length);

  // False when a paging error in a held range stopped `fn`.
  bool Run(const std::function<void()>& fn);

  // Of the last paging error caught.
  NTSTATUS status() const { return status_; }
  bool is_write() const { return is_write_; }

 private:
  struct Range {
    uintptr_t start;
    uintptr_t end;
  };

  static LONG CALLBACK Filter(EXCEPTION_POINTERS* info);
  bool Contains(uintptr_t address) const;

  std::vector<Range> ranges_;
  NTSTATUS status_ = 0;
  bool is_write_ = false;
  // Five words, as the builtin setjmp asks.
  void* jump_buffer_[5] = {};
};

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_MAPPED_REGION_GUARD_H_
