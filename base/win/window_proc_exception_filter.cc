/*
 * Holds one process-wide filter pointer in an atomic: installing swaps it and returns the old one,
 * and running calls whichever is current or answers EXCEPTION_CONTINUE_SEARCH.
 */
#include "base/win/window_proc_exception_filter.h"

#include <atomic>

namespace base::win {
namespace {

std::atomic<WindowProcExceptionFilter> g_filter{nullptr};

}  // namespace

WindowProcExceptionFilter InstallWindowProcExceptionFilter(
    WindowProcExceptionFilter filter) {
  return g_filter.exchange(filter);
}

int RunWindowProcExceptionFilter(EXCEPTION_POINTERS* info) {
  const WindowProcExceptionFilter filter =
      g_filter.load(std::memory_order_relaxed);
  return filter ? filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace base::win
