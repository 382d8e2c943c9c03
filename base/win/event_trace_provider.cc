/*
 * EtwProvider registers under its provider GUID, and the system then calls the static
 * ControlCallback with the provider as context. An enable request stores the session handle, flags
 * and level obtained through GetEtwSessionFunctions, then calls OnEnabled. A disable request calls
 * OnDisabled, then clears those values. Log filters by level and sends events through the same
 * function table, so replacing that table at link time redirects both control and logging.
 */
#include "base/win/event_trace_provider.h"

namespace base::win {
namespace {

bool IsZero(const GUID& guid) {
  static constexpr GUID kZero = {};
  return ::IsEqualGUID(guid, kZero);
}

}  // namespace

EtwProvider::EtwProvider(const GUID& provider_name)
    : provider_name_(provider_name) {}

EtwProvider::~EtwProvider() { Unregister(); }

ULONG EtwProvider::Register() {
  if (IsZero(provider_name_)) return ERROR_INVALID_NAME;
  // One trace class of no particular GUID: events carry their own.
  static constexpr GUID kNoClass = {};
  TRACE_GUID_REGISTRATION registration = {&kNoClass, nullptr};
  // Passing `this` as context is how the static callback finds its provider. There is one
  // registration entry, and its handle is stored for Unregister.
  return ::RegisterTraceGuidsW(&EtwProvider::ControlCallback, this,
                               &provider_name_, 1, &registration, nullptr,
                               nullptr, &registration_handle_);
}

ULONG EtwProvider::Unregister() {
  // Disabling first means OnDisabled runs even when no disable request arrived before
  // unregistering.
  if (session_handle_) Disable();
  const ULONG result = ::UnregisterTraceGuids(registration_handle_);
  registration_handle_ = 0;
  return result;
}

void EtwProvider::Disable() {
  OnDisabled();
  enable_level_ = 0;
  enable_flags_ = 0;
  session_handle_ = 0;
}

ULONG WINAPI EtwProvider::ControlCallback(WMIDPREQUESTCODE request,
                                          void* context, ULONG* /*buffer_size*/,
                                          void* buffer) {
  auto* provider = static_cast<EtwProvider*>(context);
  switch (request) {
    case WMI_ENABLE_EVENTS: {
      const SessionFunctions& functions = GetEtwSessionFunctions();
      const TRACEHANDLE session = functions.get_logger_handle(buffer);
      // A zero session handle means the lookup failed; the thread's last error is returned to the
      // system.
      if (session == 0) return ::GetLastError();
      provider->session_handle_ = session;
      provider->enable_flags_ = functions.get_enable_flags(session);
      provider->enable_level_ = functions.get_enable_level(session);
      provider->OnEnabled();
      return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
      provider->Disable();
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

ULONG EtwProvider::Log(EVENT_TRACE_HEADER* event) {
  // A level-5 event with enabled level 4 is dropped, and the call still reports success. Before
  // any enable, the level is 0, so only level-0 events pass, and they are sent with session handle
  // 0.
  if (event->Class.Level > enable_level_) return ERROR_SUCCESS;
  return GetEtwSessionFunctions().trace_event(session_handle_, event);
}

}  // namespace base::win
