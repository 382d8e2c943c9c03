#include "conduit/public/cpp/system/wait.h"

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "conduit/public/cpp/system/trap.h"

namespace conduit {
namespace {

// Shared by the waiting thread and the trigger; only the first event
// counts, and it is written before the event is signalled.
class WaitContext {
 public:
  WaitContext() = default;

  void AddRef() { ref_count_.Increment(); }
  void Release() {
    if (ref_count_.Decrement()) delete this;
  }

  static void OnTrapEvent(const SystemTrapEvent* event) {
    auto* context = reinterpret_cast<WaitContext*>(event->trigger_context);
    if (context->result_ == kSystemResultUnknown) {
      context->result_ = event->result;
      context->state_ = SignalsStateOf(*event);
    }
    context->event_.Signal();
    if (event->result == kSystemResultCancelled) context->Release();
  }

  base::WaitableEvent& event() { return event_; }
  SystemResult result() const { return result_; }
  const SystemSignalsState& state() const { return state_; }

 private:
  ~WaitContext() = default;

  base::AtomicRefCount ref_count_;
  base::WaitableEvent event_{base::WaitableEvent::ResetPolicy::kAutomatic,
                             base::WaitableEvent::InitialState::kNotSignaled};
  SystemResult result_ = kSystemResultUnknown;
  SystemSignalsState state_ = {};
};

}  // namespace

SystemResult Wait(SystemHandle handle, uint32_t signals, uint32_t condition,
                  SystemSignalsState* state) {
  SystemHandle trap = 0;
  CreateTrapForHandler(&WaitContext::OnTrapEvent, &trap);

  base::RefPtr<WaitContext> context = base::MakeRefCounted<WaitContext>();
  context->AddRef();  // The trigger's.
  SystemResult result =
      AddTrapTrigger(trap, handle, signals, condition,
                     reinterpret_cast<uintptr_t>(context.get()), nullptr);
  if (result != kSystemResultOk) {
    // No trigger was made, so no cancellation will drop its reference.
    context->Release();
    if (trap != 0) CloseConduitHandle(trap);
    return result;
  }

  uint32_t num_events = 1;
  SystemTrapEvent event = {};
  event.struct_size = sizeof(event);
  result = ArmTrap(trap, nullptr, &num_events, &event);
  if (result == kSystemResultFailedPrecondition) {
    if (state) *state = SignalsStateOf(event);
    result = event.result;
  } else {
    context->event().Wait(FROM_HERE);
    result = context->result();
    if (state) *state = context->state();
  }
  // Closing cancels the trigger, whose last event drops its reference.
  CloseConduitHandle(trap);
  return result;
}

}  // namespace conduit
