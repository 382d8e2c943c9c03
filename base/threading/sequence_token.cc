/*
 * Hands out sequence and task tokens from two process-wide atomic counters and keeps the calling
 * thread's current tokens and flags in thread_local variables. TaskScope saves those four values,
 * installs a fresh task token with the given sequence and flags, and puts the saved ones back on
 * destruction. A thread that asks for its sequence token outside any scope is given a new one
 * lazily and keeps it.
 */
#include "base/threading/sequence_token.h"

#include <atomic>

namespace base {

namespace {

constinit std::atomic<int32_t> g_sequence_counter{0};
constinit std::atomic<int32_t> g_task_counter{0};

// -1 means no token yet; GetForCurrentThread replaces it for the sequence token, while the task
// token stays -1 outside scopes.
constinit thread_local int32_t g_current_sequence_token = -1;
constinit thread_local int32_t g_current_task_token = -1;
constinit thread_local bool g_current_sequence_is_single_threaded = true;
constinit thread_local bool g_current_task_runs_synchronously = false;

}  // namespace

// static
SequenceToken SequenceToken::Create() {
  return SequenceToken(g_sequence_counter.fetch_add(1));
}

// static
SequenceToken SequenceToken::GetForCurrentThread() {
  if (g_current_sequence_token == -1) {
    // Stored so that later calls on this thread return the same token.
    g_current_sequence_token = Create().value_;
  }
  return SequenceToken(g_current_sequence_token);
}

// static
TaskToken TaskToken::Create() { return TaskToken(g_task_counter.fetch_add(1)); }

// static
TaskToken TaskToken::GetForCurrentThread() {
  return TaskToken(g_current_task_token);
}

TaskScope::TaskScope(SequenceToken sequence_token, bool is_single_threaded,
                     bool runs_synchronously)
    : previous_task_token_(g_current_task_token),
      previous_sequence_token_(SequenceToken::GetForCurrentThread()),
      previous_is_single_threaded_(g_current_sequence_is_single_threaded),
      previous_runs_synchronously_(g_current_task_runs_synchronously) {
  // Each scope draws a new task token, even a nested one.
  g_current_task_token = TaskToken::Create().value_;
  g_current_sequence_token = sequence_token.value_;
  g_current_sequence_is_single_threaded = is_single_threaded;
  g_current_task_runs_synchronously = runs_synchronously;
}

TaskScope::~TaskScope() {
  g_current_task_token = previous_task_token_.value_;
  g_current_sequence_token = previous_sequence_token_.value_;
  g_current_sequence_is_single_threaded = previous_is_single_threaded_;
  g_current_task_runs_synchronously = previous_runs_synchronously_;
}

bool CurrentTaskIsRunningSynchronously() {
  return g_current_task_runs_synchronously;
}

bool CurrentSequenceIsSingleThreaded() {
  return g_current_sequence_is_single_threaded;
}

}  // namespace base
