#include "base/task/current_thread.h"

#include "base/check.h"
#include "base/message_loop/message_pump_win.h"

namespace base {

namespace {

// The I/O pump of the calling thread; only I/O threads have one.
MessagePumpForIO* CurrentIOPump() {
  CHECK(IsCurrentThreadIOThread()) << "not an I/O thread";
  return nullptr;
}

}  // namespace

sequence_manager::SequenceManager* GetCurrentThreadSequenceManager() {
  // No thread binds a sequence manager yet.
  return nullptr;
}

bool IsCurrentThreadUiThread() { return false; }

bool IsCurrentThreadIOThread() { return false; }

bool CurrentIOThreadRegisterIOHandler(HANDLE file, IOHandler* handler) {
  return CurrentIOPump()->RegisterIOHandler(file, handler);
}

bool CurrentIOThreadRegisterJobObject(HANDLE job, IOHandler* handler) {
  return CurrentIOPump()->RegisterJobObject(job, handler);
}

}  // namespace base
