/*
 * Hands out the ScmCalls a test has set, or else one process-wide instance made on first use and
 * never freed.
 */
#include "installer/util/test/scoped_scm_calls.h"

#include <atomic>

namespace installer {
namespace {

std::atomic<ScmCalls*> g_calls{nullptr};

}  // namespace

ScmCalls& GetScmCalls() {
  static ScmCalls* const system_calls = new ScmCalls();
  ScmCalls* calls = g_calls.load();
  return calls ? *calls : *system_calls;
}

void SetScmCallsForTesting(ScmCalls* calls) { g_calls = calls; }

}  // namespace installer
