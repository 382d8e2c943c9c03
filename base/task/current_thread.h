#ifndef BASE_TASK_CURRENT_THREAD_H_
#define BASE_TASK_CURRENT_THREAD_H_

// Questions about the calling thread's task executor: which pump it runs,
// observing its destruction, and registering overlapped I/O with an I/O
// thread's completion port. All of them are answered from the sequence
// manager bound to the calling thread and are called on that thread.

#include <windows.h>

#include "base/task/sequence_manager/sequence_manager_impl.h"

namespace base {

class IOHandler;

using CurrentThreadDestructionObserver =
    sequence_manager::internal::SequenceManagerImpl::DestructionObserver;

// The sequence manager bound to the calling thread, or null.
sequence_manager::SequenceManager* GetCurrentThreadSequenceManager();

// Told when the calling thread's task executor is about to be destroyed.
void CurrentThreadAddObserver(CurrentThreadDestructionObserver* observer);
void CurrentThreadRemoveObserver(CurrentThreadDestructionObserver* observer);

// True when the calling thread's executor runs a UI / an I/O pump.
bool IsCurrentThreadUiThread();
bool IsCurrentThreadIOThread();

// The calling thread must be an I/O thread: registers `file` (or the job
// object `job`) with its pump's completion port for `handler`.
bool CurrentIOThreadRegisterIOHandler(HANDLE file, IOHandler* handler);
bool CurrentIOThreadRegisterJobObject(HANDLE job, IOHandler* handler);

}  // namespace base

#endif  // BASE_TASK_CURRENT_THREAD_H_
