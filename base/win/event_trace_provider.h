#ifndef BASE_WIN_EVENT_TRACE_PROVIDER_H_
#define BASE_WIN_EVENT_TRACE_PROVIDER_H_

// `EtwProvider` is the base of an Event Tracing for Windows provider: it
// registers under its GUID, learns from the system when a trace session
// enables or disables it (with the session's flags and level), and sends
// events within the enabled level. Derived providers set the GUID before
// registering and override OnEnabled/OnDisabled. The control callback may
// run on any thread; it writes the session, flags and level without a
// lock, and loggers read them on any thread.

#include <windows.h>

#include <evntrace.h>
#include <wmistr.h>

#include <cstdint>

namespace base::win {

class EtwProvider {
 public:
  // The system calls the provider makes to learn about a session and to
  // send events (see GetEtwSessionFunctions).
  struct SessionFunctions {
    TRACEHANDLE(WINAPI* get_logger_handle)(void* buffer);
    ULONG(WINAPI* get_enable_flags)(TRACEHANDLE session);
    UCHAR(WINAPI* get_enable_level)(TRACEHANDLE session);
    ULONG(WINAPI* trace_event)(TRACEHANDLE session, EVENT_TRACE_HEADER* header);
  };

  EtwProvider() = default;
  explicit EtwProvider(const GUID& provider_name);
  EtwProvider(const EtwProvider&) = delete;
  EtwProvider& operator=(const EtwProvider&) = delete;
  // Unregisters.
  virtual ~EtwProvider();

  // A Win32 error code: ERROR_INVALID_NAME for an all-zero GUID (the
  // system is not asked), else RegisterTraceGuidsW's answer.
  ULONG Register();
  // Disables first when a session is enabled; UnregisterTraceGuids's
  // answer.
  ULONG Unregister();

  // Sends the event when its level (Class.Level) is within the enabled
  // level; 0 without sending otherwise.
  ULONG Log(EVENT_TRACE_HEADER* event);

  // The system's control callback, with this provider as `context`.
  static ULONG WINAPI ControlCallback(WMIDPREQUESTCODE request, void* context,
                                      ULONG* buffer_size, void* buffer);

  const GUID& provider_name() const { return provider_name_; }
  void set_provider_name(const GUID& name) { provider_name_ = name; }
  TRACEHANDLE registration_handle() const { return registration_handle_; }
  TRACEHANDLE session_handle() const { return session_handle_; }
  ULONG enable_flags() const { return enable_flags_; }
  UCHAR enable_level() const { return enable_level_; }

 protected:
  // Called after a session enabled the provider, with its values stored.
  virtual void OnEnabled() {}
  // Called when the session disables the provider, before its values are
  // cleared.
  virtual void OnDisabled() {}

 private:
  void Disable();

  GUID provider_name_ = {};
  TRACEHANDLE registration_handle_ = 0;
  TRACEHANDLE session_handle_ = 0;
  ULONG enable_flags_ = 0;
  UCHAR enable_level_ = 0;
};

// The session functions of every provider: the system's. Alone in
// etw_session_functions.cc so that a test program can put its own in place
// at link time.
const EtwProvider::SessionFunctions& GetEtwSessionFunctions();

}  // namespace base::win

#endif  // BASE_WIN_EVENT_TRACE_PROVIDER_H_
