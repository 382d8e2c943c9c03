/*
 * Forwards log messages to ETW. A lazily built process-wide provider, registered by Initialize,
 * receives each message through the installed log handler. The handler writes a message-only or a
 * full event, depending on the session's enable flags. While a session is enabled, the logging
 * minimum follows the session's level, and OnDisabled restores the saved one. After TearDown, Get
 * returns null.
 */
#include "base/trace_event/trace_log_provider.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "base/lazy_instance_helpers.h"

namespace base::trace_event {
namespace {

// Log severities.
constexpr int kInfo = 0;
constexpr int kWarning = 1;
constexpr int kError = 2;
constexpr int kFatal = 3;

constexpr USHORT kMaxStackDepth = 32;

std::atomic<uintptr_t> g_instance_state{0};
std::atomic<bool> g_torn_down{false};
alignas(EtwLogProvider) unsigned char g_storage[sizeof(EtwLogProvider)];

template <size_t kFields>
struct LogEvent {
  EVENT_TRACE_HEADER header;
  MOF_FIELD fields[kFields];
};
static_assert(sizeof(LogEvent<1>) == 64);
// The sizes pin the layout: 64 more bytes for four more fields means 16 bytes per MOF_FIELD and a
// 48-byte header.
static_assert(sizeof(LogEvent<5>) == 128);

void SetField(MOF_FIELD* field, const void* data, size_t length) {
  // A length that doesn't fit a ULONG becomes an empty field rather than a truncated one.
  if (length > std::numeric_limits<ULONG>::max()) {
    field->DataPtr = 0;
    field->Length = 0;
    return;
  }
  field->DataPtr = reinterpret_cast<ULONG64>(data);
  field->Length = static_cast<ULONG>(length);
}

// Text entries carry their terminating NUL.
void SetTextField(MOF_FIELD* field, const char* text, size_t length) {
  // Uses >= because the NUL adds one byte, which would overflow a ULONG at the maximum.
  if (length >= std::numeric_limits<ULONG>::max()) {
    SetField(field, nullptr, 0);
    return;
  }
  SetField(field, text, length + 1);
}

template <size_t kFields>
void InitHeader(LogEvent<kFields>* event, UCHAR type, UCHAR level) {
  std::memset(event, 0, sizeof(*event));
  event->header.Size = sizeof(*event);
  // With USE_MOF_PTR the fields point at the data, so those buffers must live until Log returns.
  event->header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
  event->header.Guid = kLogEventId;
  event->header.Class.Type = type;
  event->header.Class.Level = level;
}

}  // namespace

uint8_t EtwLogProvider::TraceLevelForSeverity(int severity) {
  switch (severity) {
    case kInfo:
      return 4;
    case kWarning:
      return 3;
    case kError:
      return 2;
    case kFatal:
      return 1;
  }
  // Verbose severities below 0 go past 4: -1 gives 5 and -2 gives 6. Unknown positive severities
  // give 0.
  if (severity < 0) return static_cast<uint8_t>(4 - severity);
  return 0;
}

int EtwLogProvider::MinimumSeverityForTraceLevel(uint8_t level) {
  if (level <= 1) return kFatal;
  if (level == 2) return kError;
  if (level == 3) return kWarning;
  // For levels over 4 this inverts the mapping above: level 5 gives -1 and level 6 gives -2.
  // Levels 0 and 1 both give kFatal.
  return kInfo - (level - 4);
}

// static
EtwLogProvider* EtwLogProvider::Get() {
  if (g_torn_down.load(std::memory_order_acquire)) return nullptr;
  if (LazyInstanceBeginCreate(g_instance_state)) {
    auto* instance = new (g_storage) EtwLogProvider();
    LazyInstanceCompleteCreate(g_instance_state, instance,
                               &EtwLogProvider::TearDown, instance);
  }
  if (g_torn_down.load(std::memory_order_acquire)) return nullptr;
  return reinterpret_cast<EtwLogProvider*>(
      g_instance_state.load(std::memory_order_acquire));
}

// static
void EtwLogProvider::TearDown(void* instance) {
  // Unregistering first runs OnDisabled, restoring the minimum level. The
  // storage is static and stays.
  static_cast<EtwLogProvider*>(instance)->Unregister();
  // Set only after Unregister, so Get keeps returning the provider while it unregisters.
  g_torn_down.store(true, std::memory_order_release);
}

EtwLogProvider::~EtwLogProvider() = default;

// static
ULONG EtwLogProvider::Initialize(const GUID& provider_guid) {
  EtwLogProvider* provider = Get();
  ULONG result = ERROR_INVALID_STATE;
  if (provider) {
    provider->set_provider_name(provider_guid);
    result = provider->Register();
  }
  // The handler is installed even when Get returned null or Register failed.
  logging::InstallLogMessageHandler(&EtwLogProvider::HandleLogMessage);
  return result;
}

// static
bool EtwLogProvider::HandleLogMessage(logging::LogSeverity severity,
                                      const char* file, int line,
                                      size_t message_start,
                                      const std::string& line_text) {
  const UCHAR level = TraceLevelForSeverity(severity);
  EtwLogProvider* provider = Get();
  if (!provider || !provider->session_handle()) return false;
  // Larger levels are more verbose: a session enabled at 3 takes warnings (3) and worse, and drops
  // info (4).
  if (level > provider->enable_level()) return false;

  if (message_start > line_text.size()) message_start = line_text.size();
  const char* message = line_text.c_str() + message_start;
  const size_t message_length = line_text.size() - message_start;
  const ULONG flags = provider->enable_flags();
  if (flags & kEnableMessageOnly) {
    LogEvent<1> event;
    InitHeader(&event, kLogMessage, level);
    SetTextField(&event.fields[0], message, message_length);
    provider->Log(&event.header);
  } else {
    void* stack[kMaxStackDepth];
    DWORD depth = 0;
    if (flags & kEnableStackTraceCapture)
      depth = ::RtlCaptureStackBackTrace(2, kMaxStackDepth, stack, nullptr);
    const char* source = file ? file : "";
    LogEvent<5> event;
    InitHeader(&event, kLogMessageFull, level);
    SetField(&event.fields[0], &depth, sizeof(depth));
    SetField(&event.fields[1], depth ? stack : nullptr, depth * sizeof(void*));
    SetField(&event.fields[2], &line, sizeof(line));
    SetTextField(&event.fields[3], source, std::strlen(source));
    SetTextField(&event.fields[4], message, message_length);
    provider->Log(&event.header);
  }
  // True only for messages below the minimum level saved when the session was enabled.
  return severity < provider->saved_min_log_level_;
}

void EtwLogProvider::OnEnabled() {
  saved_min_log_level_ = logging::GetMinimumLogLevel();
  logging::SetMinimumLogLevel(MinimumSeverityForTraceLevel(enable_level()));
}

void EtwLogProvider::OnDisabled() {
  logging::SetMinimumLogLevel(saved_min_log_level_);
}

}  // namespace base::trace_event
