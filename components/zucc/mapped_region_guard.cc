/*
 * Keeps a sorted list of non-overlapping address ranges and, during `Run`, a vectored exception
 * handler that is found through a thread-local pointer. On an in-page error inside a range, it
 * records the status and access kind and jumps back into `Run`.
 */
#include "components/zucc/mapped_region_guard.h"

#include <algorithm>

#include "base/check.h"

namespace zucc {

namespace {

// The guard running on this thread, if any.
thread_local MappedRegionGuard* g_active_guard = nullptr;

}  // namespace

void MappedRegionGuard::Add(const void* start, size_t length) {
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const Range range{begin, begin + length};
  auto it = std::lower_bound(
      ranges_.begin(), ranges_.end(), range,
      [](const Range& a, const Range& b) { return a.start < b.start; });
  // Rejects overlap with either neighbour. With [0x1000, 0x2000) held, adding [0x1800, 0x1900)
  // finds no later range, but the previous one ends at 0x2000 > 0x1800, so the CHECK fails.
  CHECK(it == ranges_.end() || range.end <= it->start);
  CHECK(it == ranges_.begin() || (it - 1)->end <= range.start);
  ranges_.insert(it, range);
}

bool MappedRegionGuard::Contains(uintptr_t address) const {
  auto it =
      std::upper_bound(ranges_.begin(), ranges_.end(), address,
                       [](uintptr_t a, const Range& r) { return a < r.start; });
  // upper_bound finds the first range starting past the address, so only the one before it can
  // hold the address.
  return it != ranges_.begin() && address < (it - 1)->end;
}

LONG CALLBACK MappedRegionGuard::Filter(EXCEPTION_POINTERS* info) {
  MappedRegionGuard* guard = g_active_guard;
  if (!guard) return EXCEPTION_CONTINUE_SEARCH;
  guard->status_ = 0;
  guard->is_write_ = false;
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR ||
      record->NumberParameters < 3 ||
      !guard->Contains(record->ExceptionInformation[1])) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // For in-page errors, information [0] is the access kind (nonzero for write), [1] is the address
  // and [2] is the underlying status.
  guard->status_ = static_cast<NTSTATUS>(
      static_cast<uint32_t>(record->ExceptionInformation[2]));
  guard->is_write_ = record->ExceptionInformation[0] != 0;
  // GCC has no structured exception blocks: leave the faulting code by
  // jumping back into `Run`, whose frame is still live below this one.
  __builtin_longjmp(guard->jump_buffer_, 1);
}

bool MappedRegionGuard::Run(const std::function<void()>& fn) {
  CHECK(!g_active_guard);
  PVOID handler = ::AddVectoredExceptionHandler(1, &Filter);
  CHECK(handler);
  g_active_guard = this;
  // volatile keeps the value reliable after the longjmp returns to setjmp; after a fault it stays
  // false because fn never finished.
  volatile bool finished = false;
  if (__builtin_setjmp(jump_buffer_) == 0) {
    fn();
    finished = true;
  }
  g_active_guard = nullptr;
  ::RemoveVectoredExceptionHandler(handler);
  return finished;
}

}  // namespace zucc
