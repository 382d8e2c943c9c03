/*
 * Tests EtwLogProvider by swapping the ETW session functions for fakes: the fake trace call copies
 * each event's type, level, size and MOF fields into the fixture's vector, while the session level
 * and flags come from globals set just before a simulated enable. Each test enables a session
 * through the control callback, passes lines to HandleLogMessage, and checks the recorded events
 * and the process's minimum log level. Tear-down disables the session and restores the level the
 * test started with.
 */
#include "base/trace_event/trace_log_provider.h"

#include <cstring>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/test/seams/etw_session_functions.h"
#include "gtest/gtest.h"

namespace base::trace_event {

using logging::GetMinimumLogLevel;
using logging::LogSeverity;
using logging::SetMinimumLogLevel;

// One recorded event. `lengths` keeps each field's declared length even when its data pointer is
// null, in which case the copied bytes in `fields` are empty.
struct SentEvent {
  UCHAR type;
  UCHAR level;
  USHORT size;
  std::vector<std::string> fields;  // Raw bytes of each MOF entry.
  std::vector<ULONG> lengths;
};

// Points at the running fixture's vector only between SetUp and TearDown.
std::vector<SentEvent>* g_sent = nullptr;
ULONG g_flags = 0;
UCHAR g_level = 0;

TRACEHANDLE WINAPI FakeLoggerHandle(void*) { return 42; }
ULONG WINAPI FakeFlags(TRACEHANDLE) { return g_flags; }
UCHAR WINAPI FakeLevel(TRACEHANDLE) { return g_level; }
ULONG WINAPI FakeTraceEvent(TRACEHANDLE, EVENT_TRACE_HEADER* header) {
  SentEvent event{
      header->Class.Type, header->Class.Level, header->Size, {}, {}};
  const auto* fields = reinterpret_cast<const MOF_FIELD*>(header + 1);
  // The MOF fields follow the header, so their count comes from the header size: 128 gives (128 −
  // 48) / 16 = 5 fields, and 64 gives 1.
  const size_t count = (header->Size - sizeof(*header)) / sizeof(MOF_FIELD);
  for (size_t i = 0; i < count; ++i) {
    event.lengths.push_back(fields[i].Length);
    event.fields.emplace_back(reinterpret_cast<const char*>(fields[i].DataPtr),
                              fields[i].DataPtr ? fields[i].Length : 0);
  }
  g_sent->push_back(event);
  return ERROR_SUCCESS;
}

class EtwLogProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    g_sent = &sent_;
    static const win::EtwProvider::SessionFunctions functions = {
        FakeLoggerHandle, FakeFlags, FakeLevel, FakeTraceEvent};
    win::SetEtwSessionFunctionsForTesting(&functions);
    saved_level_ = GetMinimumLogLevel();
    // Each test starts from INFO, so the provider saves and restores a known level.
    SetMinimumLogLevel(0);
    // The instance registers its tear-down; keep it alive for the process.
    static ExitCallbackRegistry* const registry = new ExitCallbackRegistry();
    (void)registry;
    // Null here would mean the instance was already torn down at exit.
    provider_ = EtwLogProvider::Get();
    ASSERT_NE(provider_, nullptr);
  }
  void TearDown() override {
    // Disabling lets the provider restore the level it saved and leaves no session active for the
    // next test.
    Control(WMI_DISABLE_EVENTS);
    win::SetEtwSessionFunctionsForTesting(nullptr);
    SetMinimumLogLevel(saved_level_);
    g_sent = nullptr;
  }

  // The system never calls the enable callback under Wine: call it as the
  // system would.
  void Control(WMIDPREQUESTCODE request) {
    ULONG size = 0;
    char buffer[64] = {};
    win::EtwProvider::ControlCallback(request, provider_, &size, buffer);
  }
  void Enable(UCHAR level, ULONG flags) {
    g_level = level;
    g_flags = flags;
    Control(WMI_ENABLE_EVENTS);
  }
  static bool Handle(LogSeverity severity, const char* file,
                     const std::string& text, size_t start = 0) {
    return EtwLogProvider::HandleLogMessage(severity, file, 7, start, text);
  }

  EtwLogProvider* provider_ = nullptr;
  std::vector<SentEvent> sent_;
  int saved_level_ = 0;
};

TEST_F(EtwLogProviderTest, NothingIsSentWithoutSession) {
  for (int severity : {-2, 0, 1, 2, 3, 4})
    EXPECT_FALSE(Handle(severity, "f", "x"));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(EtwLogProviderTest, VerboseSessionLowersLevelAndKeepsExtraLinesFromLog) {
  // Level 5 maps to VERBOSE1, so the minimum drops from 0 to -1.
  Enable(5, EtwLogProvider::kEnableMessageOnly);
  EXPECT_EQ(GetMinimumLogLevel(), -1);
  // VERBOSE1 exists only for the session; INFO goes to the log as before.
  EXPECT_TRUE(Handle(-1, "f", "[prefix] verbose", 9));
  EXPECT_FALSE(Handle(0, "f", "info"));
  // VERBOSE2 maps to level 6, which is above the session's 5, so it is not sent.
  EXPECT_FALSE(Handle(-2, "f", "too verbose"));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].type, EtwLogProvider::kLogMessage);
  // 64 bytes means one MOF field: the message-only event.
  EXPECT_EQ(sent_[0].size, 64);
  EXPECT_EQ(sent_[0].level, 5);
  EXPECT_EQ(sent_[0].fields[0], std::string("verbose", 8));  // With its NUL.
  EXPECT_EQ(sent_[1].level, 4);
  Control(WMI_DISABLE_EVENTS);
  EXPECT_EQ(GetMinimumLogLevel(), 0);
}

TEST_F(EtwLogProviderTest, FatalSessionRaisesLevelUntilDisabled) {
  SetMinimumLogLevel(1);
  // Level 1 gives FATAL (3), so the minimum rises from 1; ERROR is neither sent nor held back.
  Enable(1, 0);
  EXPECT_EQ(GetMinimumLogLevel(), 3);
  EXPECT_FALSE(Handle(2, "f", "error"));
  EXPECT_TRUE(sent_.empty());
  Control(WMI_DISABLE_EVENTS);
  EXPECT_EQ(GetMinimumLogLevel(), 1);
}

TEST_F(EtwLogProviderTest, FullEventCarriesStackOnlyWhenAsked) {
  Enable(4, 0);
  // Without stack capture the full event still goes out, with depth 0 and an empty address field.
  EXPECT_FALSE(Handle(0, nullptr, "no file"));
  Enable(4, EtwLogProvider::kEnableStackTraceCapture);
  EXPECT_FALSE(Handle(1, "src.cc", "with stack"));
  ASSERT_EQ(sent_.size(), 2u);
  for (const SentEvent& event : sent_) {
    EXPECT_EQ(event.type, EtwLogProvider::kLogMessageFull);
    EXPECT_EQ(event.size, 128);
    // The fields are depth, addresses, line, file and message.
    ASSERT_EQ(event.fields.size(), 5u);
    int line = 0;
    std::memcpy(&line, event.fields[2].data(), sizeof(line));
    EXPECT_EQ(line, 7);
  }
  DWORD depth = 1;
  std::memcpy(&depth, sent_[0].fields[0].data(), sizeof(depth));
  EXPECT_EQ(depth, 0u);
  EXPECT_EQ(sent_[0].lengths[1], 0u);
  // A missing file is an empty text: just its NUL.
  EXPECT_EQ(sent_[0].fields[3], std::string(1, '\0'));
  std::memcpy(&depth, sent_[1].fields[0].data(), sizeof(depth));
  EXPECT_GT(depth, 0u);
  EXPECT_LE(depth, 32u);
  // Each captured return address takes 8 bytes.
  EXPECT_EQ(sent_[1].lengths[1], depth * 8);
  EXPECT_EQ(sent_[1].fields[3], std::string("src.cc", 7));
  EXPECT_EQ(sent_[1].fields[4], std::string("with stack", 11));
}

}  // namespace base::trace_event
