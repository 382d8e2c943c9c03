#include "base/task/current_thread.h"

#include "base/check.h"
#include "base/message_loop/message_pump_type.h"
#include "base/message_loop/message_pump_win.h"

namespace base {

namespace {

using sequence_manager::internal::SequenceManagerImpl;

SequenceManagerImpl* CurrentManager() {
  SequenceManagerImpl* manager = SequenceManagerImpl::GetCurrent();
  CHECK(manager) << "the thread runs no task executor";
  return manager;
}

bool CurrentThreadIsOfType(MessagePumpType type) {
  SequenceManagerImpl* manager = SequenceManagerImpl::GetCurrent();
  return manager && manager->IsType(static_cast<int32_t>(type));
}

MessagePumpForIO* CurrentIOPump() {
  CHECK(IsCurrentThreadIOThread()) << "not an I/O thread";
  return static_cast<MessagePumpForIO*>(CurrentManager()->GetMessagePump());
}

}  // namespace

sequence_manager::SequenceManager* GetCurrentThreadSequenceManager() {
  return SequenceManagerImpl::GetCurrent();
}

void CurrentThreadAddObserver(CurrentThreadDestructionObserver* observer) {
  CurrentManager()->AddDestructionObserver(observer);
}

void CurrentThreadRemoveObserver(CurrentThreadDestructionObserver* observer) {
  CurrentManager()->RemoveDestructionObserver(observer);
}

bool IsCurrentThreadUiThread() {
  return CurrentThreadIsOfType(MessagePumpType::kUi);
}

bool IsCurrentThreadIOThread() {
  return CurrentThreadIsOfType(MessagePumpType::kIo);
}

bool CurrentIOThreadRegisterIOHandler(HANDLE file, IOHandler* handler) {
  return CurrentIOPump()->RegisterIOHandler(file, handler);
}

bool CurrentIOThreadRegisterJobObject(HANDLE job, IOHandler* handler) {
  return CurrentIOPump()->RegisterJobObject(job, handler);
}

}  // namespace base
