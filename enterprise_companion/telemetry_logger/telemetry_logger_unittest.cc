/*
 * Exercises TelemetryLogger<std::string> through a FakeDelegate that parses every request, records
 * stored times and answers from a queue of canned replies, all in a Record shared with the test
 * under one lock. Each test starts a two-worker global thread pool, because the logger runs on a
 * pool sequence of its own. Flush blocks on a RunLoop on the test's executor until the logger
 * posts `done` back. A reply must be queued with Reply before the Flush whose upload should
 * receive it. Short cool-downs are waited out by FlushUntilSent.
 */
#include "enterprise_companion/telemetry_logger/telemetry_logger.h"

#include <windows.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/string_split.h"
#include "base/string_util.h"
#include "base/synchronization/lock.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "gtest/gtest.h"

namespace enterprise_companion {
namespace {

// Events are texts; a batch is the events joined by ",".
using Logger = TelemetryLogger<std::string>;

// One canned reply; an empty optional reaches the logger as no status or no body.
struct Answer {
  std::optional<int> status;
  std::optional<std::string> body;
};

// A serialized LogResponse asking for `cooldown_ms`; asking for 0 leaves the delegate's minimum as
// the cool-down.
std::string LogResponseBody(int64_t cooldown_ms) {
  telemetry_logger::proto::LogResponse response;
  response.set_cooldown_ms(cooldown_ms);
  return response.SerializeAsString();
}

// What the delegate saw, shared with the test (the delegate lives on the
// logger's sequence and dies with it).
struct Record {
  // Guards every field below: the delegate writes from the logger's pool sequence while the test
  // reads from its own thread.
  base::Lock lock;
  std::vector<telemetry_logger::proto::LogRequest> requests;
  std::vector<base::Time> stored;
  std::deque<Answer> answers;  // one per request; none: no status, no body
  bool hold = false;           // keep the next answer until released
  // While `hold` is set, the callback of the latest upload is parked here and the logger stays in
  // its transmitting state until the test runs it.
  Logger::Delegate::ResponseCallback held;
};

// A delegate whose answers and records live in the shared Record, so they outlive the logger that
// owns and deletes the delegate.
class FakeDelegate : public Logger::Delegate {
 public:
  FakeDelegate(std::shared_ptr<Record> record, base::TimeDelta minimum)
      : record_(std::move(record)), minimum_(minimum) {}

  void StoreNextAllowedAttemptTime(base::Time time,
                                   base::OnceClosure done) override {
    base::AutoLock lock(record_->lock);
    record_->stored.push_back(time);
    std::move(done).Run();
  }
  // Every request is recorded, including one whose answer is held.
  void DoPostRequest(const std::string& body,
                     ResponseCallback callback) override {
    // Left default when no reply is queued: no status and no body, so the events stay queued, the
    // minimum cool-down starts and nothing is stored.
    Answer answer;
    {
      base::AutoLock lock(record_->lock);
      telemetry_logger::proto::LogRequest request;
      EXPECT_TRUE(request.ParseFromString(body));
      record_->requests.push_back(request);
      if (record_->hold) {
        record_->held = std::move(callback);
        return;
      }
      if (!record_->answers.empty()) {
        answer = record_->answers.front();
        record_->answers.pop_front();
      }
    }
    // Run after the lock is released: the callback reaches StoreNextAllowedAttemptTime, which
    // takes the same non-reentrant lock again.
    std::move(callback).Run(answer.status, answer.body);
  }
  // The envelope test expects this value as the request's log source.
  int32_t GetLogIdentifier() const override { return 2545; }
  std::string AggregateAndSerializeEvents(
      const std::vector<std::string>& events) const override {
    std::string batch;
    for (const std::string& event : events) {
      // Joins in order; {"a", "b"} becomes "a,b", and an empty vector gives an empty batch.
      batch += (batch.empty() ? "" : ",") + event;
    }
    return batch;
  }
  base::TimeDelta MinimumCooldownTime() const override { return minimum_; }

 private:
  std::shared_ptr<Record> record_;
  const base::TimeDelta minimum_;
};

class TelemetryLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    base::CreateGlobalThreadPool("TelemetryLoggerTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
  }
  void TearDown() override {
    // Dropping the test's reference first hands the logger's deletion to its own sequence;
    // FlushForTesting then runs that before the pool is joined and removed.
    logger_ = nullptr;
    base::GetGlobalThreadPool()->FlushForTesting();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // Replaces any previous logger and binds the delegate to the current `record_`, so a test that
  // wants fresh records swaps `record_` first. Cool-down ends never upload on their own here.
  void Make(base::TimeDelta minimum,
            std::optional<base::Time> next_allowed = std::nullopt) {
    logger_ = Logger::Create(std::make_unique<FakeDelegate>(record_, minimum),
                             next_allowed, /*transmit_on_cooldown_end=*/false);
  }

  void Flush() {
    base::RunLoop run_loop;
    logger_->Flush(run_loop.MakeQuitClosure());
    run_loop.Run();
  }

  // Flushes until the logger has sent `count` batches in all: the short
  // cool-down of the previous upload ends on the logger's own sequence.
  void FlushUntilSent(size_t count) {
    // At most 500 rounds 10 ms apart, about five seconds; a flush inside the 1 ms cool-down
    // returns at once without sending.
    for (int i = 0; i < 500 && Batches().size() < count; ++i) {
      Flush();
      if (Batches().size() < count) Sleep(10);
    }
    ASSERT_EQ(Batches().size(), count);
  }

  // The batches sent so far.
  std::vector<std::string> Batches() {
    base::AutoLock lock(record_->lock);
    std::vector<std::string> batches;
    for (const telemetry_logger::proto::LogRequest& request :
         record_->requests) {
      // The logger puts exactly one log event in each request; its extension bytes hold the batch.
      batches.push_back(request.log_events(0).extension_bytes());
    }
    return batches;
  }

  void Reply(std::optional<int> status, std::optional<std::string> body) {
    base::AutoLock lock(record_->lock);
    record_->answers.push_back({status, std::move(body)});
  }

  size_t StoredCount() {
    base::AutoLock lock(record_->lock);
    return record_->stored.size();
  }

  // Gives the test thread a sequenced task runner, which Flush needs to post `done` back.
  base::SingleThreadExecutor executor_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  base::RefPtr<Logger> logger_;
};

// The cool-down of a test that needs the next flush to go out.
constexpr base::TimeDelta kShort = base::TimeDelta::FromMilliseconds(1);

TEST_F(TelemetryLoggerTest, RequestEnvelopeAndEmptyFlush) {
  Make(kShort);
  // Nothing pending or queued: `done` runs without a request.
  Flush();  // nothing to send
  EXPECT_TRUE(Batches().empty());

  logger_->Log("a");
  logger_->Log("b");
  const base::Time before = base::TimeNow();
  Reply(200, LogResponseBody(0));
  Flush();
  base::AutoLock lock(record_->lock);
  ASSERT_EQ(record_->requests.size(), 1u);
  const telemetry_logger::proto::LogRequest& request = record_->requests[0];
  EXPECT_EQ(request.client_info().client_type(), 39);
  EXPECT_EQ(request.log_source(), 2545);
  ASSERT_EQ(request.log_events_size(), 1);
  // Both times come from the same clock reading taken in Transmit.
  EXPECT_EQ(request.log_events(0).event_time_ms(), request.request_time_ms());
  EXPECT_GE(request.request_time_ms(), TelemetryTimeMs(before));
  EXPECT_EQ(request.log_events(0).extension_bytes(), "a,b");
}

// Each round adds one event and one reply. A 503, no answer or 302 keeps the batch, so it grows to
// "e0,e1,e2,e3"; the 404 drops those four, and the 200 round sends "e4" alone.
TEST_F(TelemetryLoggerTest, StatusDecidesWhetherEventsAreSentAgain) {
  Make(kShort);
  struct Case {
    std::optional<int> status;
    bool kept;
  } cases[] = {{503, true},
               {std::nullopt, true},
               {302, true},
               {404, false},
               {200, false}};
  std::string expected_next;
  int n = 0;
  for (const Case& c : cases) {
    const std::string event = "e" + std::to_string(n++);
    logger_->Log(event);
    expected_next += (expected_next.empty() ? "" : ",") + event;
    // No body means the 1 ms minimum cool-down, which FlushUntilSent waits out before the next
    // round's upload.
    Reply(c.status, std::nullopt);
    FlushUntilSent(static_cast<size_t>(n));
    EXPECT_EQ(Batches().back(), expected_next) << c.status.value_or(0);
    if (!c.kept) expected_next.clear();
  }
  EXPECT_EQ(Batches(), (std::vector<std::string>{"e0", "e0,e1", "e0,e1,e2",
                                                 "e0,e1,e2,e3", "e4"}));
}

// With a 900 s minimum: 3,600,000 ms is one hour and wins; 10,000 ms and -5 ms lose to the
// minimum; an empty string parses as a message asking 0 ms. Unparsable bytes and a missing body
// store nothing but still start the minimum cool-down.
TEST_F(TelemetryLoggerTest, CooldownComesFromTheBodyAndTheMinimum) {
  const base::TimeDelta minimum = base::TimeDelta::FromSeconds(900);
  struct Case {
    std::optional<std::string> body;
    std::optional<base::TimeDelta> stored;  // after now; none: nothing stored
  } cases[] = {
      {LogResponseBody(3'600'000), base::TimeDelta::FromHours(1)},
      {LogResponseBody(10'000), minimum},
      {LogResponseBody(-5), minimum},
      {std::string(), minimum},  // an empty message: no wait asked
      {std::string("\xff\xff\xff"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new Record per case, so `stored` and the batches count from zero for this logger.
    record_ = std::make_shared<Record>();
    Make(minimum);
    logger_->Log("x");
    Reply(200, c.body);
    // Bracketing the flush bounds the stored time between before plus the cool-down and after plus
    // the cool-down.
    const base::Time before = base::TimeNow();
    Flush();
    const base::Time after = base::TimeNow();
    {
      base::AutoLock lock(record_->lock);
      ASSERT_EQ(record_->stored.size(), c.stored ? 1u : 0u);
      if (c.stored) {
        EXPECT_GE(record_->stored[0], before + *c.stored);
        EXPECT_LE(record_->stored[0], after + *c.stored);
      }
    }
    // In cool-down either way: the next flush sends nothing.
    logger_->Log("y");
    Flush();
    EXPECT_EQ(Batches().size(), 1u);
  }
}

// Holding the answer keeps the first upload in flight, so a second flush is skipped and "b" waits
// in the pending list.
TEST_F(TelemetryLoggerTest, FlushDuringAnUploadIsSkipped) {
  Make(kShort);
  record_->hold = true;
  logger_->Log("a");
  base::RunLoop first;
  logger_->Flush(first.MakeQuitClosure());
  // Wait until the upload is in flight.
  for (int i = 0; i < 500 && Batches().empty(); ++i) Sleep(10);
  ASSERT_EQ(Batches().size(), 1u);
  logger_->Log("b");
  Flush();  // returns at once
  EXPECT_EQ(Batches().size(), 1u);
  Logger::Delegate::ResponseCallback held;
  {
    base::AutoLock lock(record_->lock);
    record_->hold = false;
    held = std::move(record_->held);
  }
  // A 200 with a 0 ms request clears "a" and starts the 1 ms minimum cool-down; `first` then ends
  // once its `done` is posted back.
  std::move(held).Run(200, LogResponseBody(0));
  first.Run();
  FlushUntilSent(2);
  EXPECT_EQ(Batches(), (std::vector<std::string>{"a", "b"}));
}

// A stored time ten minutes ahead starts a cool-down, so nothing is sent.
TEST_F(TelemetryLoggerTest, StoredNextAttemptTimeStartsACooldown) {
  Make(kShort, base::TimeNow() + base::TimeDelta::FromMinutes(10));
  logger_->Log("a");
  Flush();
  EXPECT_TRUE(Batches().empty());

  record_ = std::make_shared<Record>();
  // A past time gives a negative delay, for which no timer starts, so the first flush uploads.
  Make(kShort, base::TimeNow() - base::TimeDelta::FromMinutes(10));
  logger_->Log("a");
  Flush();
  EXPECT_EQ(Batches(), std::vector<std::string>{"a"});
  EXPECT_EQ(StoredCount(), 0u);  // no answer: nothing stored
}

}  // namespace
}  // namespace enterprise_companion
