#ifndef BASE_MESSAGE_LOOP_IO_WATCHER_H_
#define BASE_MESSAGE_LOOP_IO_WATCHER_H_

// The registration point for overlapped I/O on an I/O thread: handles and
// job objects registered here complete on the thread's I/O pump. Used on
// that thread only.

#include <windows.h>

namespace base {

class IOHandler;

class IOWatcher {
 public:
  IOWatcher() = default;
  IOWatcher(const IOWatcher&) = delete;
  IOWatcher& operator=(const IOWatcher&) = delete;

  bool RegisterIOHandler(HANDLE file, IOHandler* handler);
  bool RegisterJobObject(HANDLE job, IOHandler* handler);
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_IO_WATCHER_H_
