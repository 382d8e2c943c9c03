#ifndef BASE_TASK_CURRENT_THREAD_H_
#define BASE_TASK_CURRENT_THREAD_H_

// Questions about the calling thread's task executor: which pump it runs,
// and registering overlapped I/O with an I/O thread's completion port. All
// of them are answered from the sequence manager bound to the calling thread
// and are called on that thread.

#include <windows.h>

namespace base {

class IOHandler;

namespace sequence_manager {
class SequenceManager;
}  // namespace sequence_manager

// The sequence manager bound to the calling thread, or null.
sequence_manager::SequenceManager* GetCurrentThreadSequenceManager();

// True when the calling thread's executor runs a UI / an I/O pump.
bool IsCurrentThreadUiThread();
bool IsCurrentThreadIOThread();

// The calling thread must be an I/O thread: registers `file` (or the job
// object `job`) with its pump's completion port for `handler`.
bool CurrentIOThreadRegisterIOHandler(HANDLE file, IOHandler* handler);
bool CurrentIOThreadRegisterJobObject(HANDLE job, IOHandler* handler);

}  // namespace base

#endif  // BASE_TASK_CURRENT_THREAD_H_
