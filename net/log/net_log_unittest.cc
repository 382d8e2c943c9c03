/*
 * Tests the net log through observers that record what they are shown. Byte transfers carry
 * "byte_count" for every observer and the Base64 "bytes" only for mode 3. Mode 0 observers keep
 * only allow-listed parameter names. A params builder runs only while some observer is attached
 * and the source has a log. Recorder turns each delivered entry into a Seen record, so the checks
 * can run after the log call returns.
 */
#include "net/log/net_log.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "net/base/net_errors.h"

namespace net {
namespace {

// Runs under the log's lock, so it only appends to its own vector and never calls back into the
// log.
class Recorder : public NetLog::ThreadSafeObserver {
 public:
  void OnAddEntry(const NetLogEntry& entry) override {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.params) keys.push_back(key);
    // A missing "byte_count" is stored as -1 and a missing "bytes" as an empty string, so "absent"
    // can be checked by comparing against those values.
    entries.push_back({entry.type, entry.phase, std::move(keys),
                       entry.params.FindInt("byte_count").value_or(-1),
                       entry.params.FindString("bytes")
                           ? *entry.params.FindString("bytes")
                           : ""});
  }
  struct Seen {
    NetLogEventType type;
    NetLogEventPhase phase;
    std::vector<std::string> keys;
    int byte_count;
    std::string bytes;
  };
  std::vector<Seen> entries;
};

TEST(NetLogTest, ByteTransfersShowBytesOnlyToFullCapture) {
  NetLog log;
  Recorder redacted, plain, everything;
  log.AddObserver(&redacted, NetLogCaptureMode::kHeavilyRedacted);
  log.AddObserver(&plain, NetLogCaptureMode::kDefault);
  log.AddObserver(&everything, NetLogCaptureMode::kEverything);
  // Modes 0, 1 and 3 are in use, so bits 0, 1 and 3 are set: 1 + 2 + 8 = 11 = 0b1011. Bit 2 stays
  // clear because no observer uses kIncludeSensitive.
  EXPECT_EQ(log.capture_modes(), 0b1011);
  const NetLogWithSource source =
      NetLogWithSource::Make(&log, NetLogSourceType::kSocket);
  const uint8_t data[] = {'h', 'e', 'l', 'l', 'o'};
  source.AddByteTransferEvent(NetLogEventType::kSocketBytesSent, data);
  for (Recorder* r : {&redacted, &plain, &everything}) {
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->entries[0].byte_count, 5);
  }
  // Modes 0 and 1 get the count but no "bytes" key, so Recorder stores an empty string for them.
  EXPECT_EQ(redacted.entries[0].bytes, "");
  EXPECT_EQ(plain.entries[0].bytes, "");
  // The Base64 form of the five bytes sent, which only the kEverything observer receives.
  EXPECT_EQ(everything.entries[0].bytes, "aGVsbG8=");
}

TEST(NetLogTest, RedactedObserversSeeOnlyAllowedNames) {
  NetLog log;
  Recorder redacted, full;
  log.AddObserver(&redacted, NetLogCaptureMode::kHeavilyRedacted);
  log.AddObserver(&full, NetLogCaptureMode::kIncludeSensitive);
  const NetLogWithSource source =
      NetLogWithSource::Make(&log, NetLogSourceType::kSocket);
  source.AddEvent(NetLogEventType::kTcpConnect, NetLogEventPhase::kEnd,
                  [](NetLogCaptureMode) {
                    base::ValueDict params;
                    params.SetInt("os_error", 10061);
                    params.SetStringView("remote_address", "1.2.3.4:5");
                    params.SetInt("get_address_net_error", -2);
                    return params;
                  });
  // Of the three names the builder sets, "remote_address" is not on the allow-list and is dropped.
  // The expected keys follow the dictionary's iteration order, not the order in which they were
  // set.
  EXPECT_EQ(redacted.entries[0].keys,
            (std::vector<std::string>{"get_address_net_error", "os_error"}));
  // kIncludeSensitive is not mode 0, so no name is filtered.
  EXPECT_EQ(full.entries[0].keys.size(), 3u);
  EXPECT_TRUE(IsAllowedForHeavilyRedacted("using_quic"));
  EXPECT_TRUE(IsAllowedForHeavilyRedacted("allow_cached_response"));
  EXPECT_FALSE(IsAllowedForHeavilyRedacted("bytes"));

  // AddEventWithOsError sets exactly "net_error" and "os_error". Both pass the allow-list, so the
  // redacted observer keeps both.
  source.AddEventWithOsError(NetLogEventType::kSocketWriteError,
                             ERR_CONNECTION_RESET, 10054);
  EXPECT_EQ(redacted.entries[1].keys,
            (std::vector<std::string>{"net_error", "os_error"}));
}

TEST(NetLogTest, NothingIsBuiltWithoutObservers) {
  NetLog log;
  // Counts how many times the builder is called, which is how the test sees whether params were
  // built.
  int built = 0;
  const NetLogWithSource source =
      NetLogWithSource::Make(&log, NetLogSourceType::kSocket);
  auto build = [&built](NetLogCaptureMode) {
    ++built;
    return base::ValueDict();
  };
  // No observer is attached yet, so capture_modes() is 0 and the builder must not run.
  source.AddEvent(NetLogEventType::kTcpConnect, NetLogEventPhase::kBegin,
                  build);
  Recorder recorder;
  log.AddObserver(&recorder, NetLogCaptureMode::kDefault);
  source.AddEvent(NetLogEventType::kTcpConnect, NetLogEventPhase::kBegin,
                  build);
  log.RemoveObserver(&recorder);
  EXPECT_FALSE(log.IsCapturing());
  // Removing the only observer clears every capture-mode bit, so this call builds nothing either.
  source.AddEvent(NetLogEventType::kTcpConnect, NetLogEventPhase::kBegin,
                  build);
  // Only the call made while the recorder was attached ran the builder, and the recorder saw just
  // that one entry.
  EXPECT_EQ(built, 1);
  EXPECT_EQ(recorder.entries.size(), 1u);
  // A source without a log records nothing at all.
  NetLogWithSource().AddEvent(NetLogEventType::kTcpConnect,
                              NetLogEventPhase::kBegin, build);
  // A default NetLogWithSource has a null log, so IsCapturing is false and the builder is skipped.
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace net
