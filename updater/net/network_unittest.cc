/*
 * Tests the network fetcher factory end to end against a local test HTTP server. Each test starts
 * a global thread pool, opens a history file in a temporary directory and creates an EventLogger
 * whose delegate captures every batch it is asked to upload. The tests then post or download
 * through a fresh fetcher and wait by running the loop in 20 ms slices. Finally they check three
 * things: the values handed to the completion, the network events flushed out of the logger, and
 * the JSON-lines records in the history file.
 */
#include "updater/net/network.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/functional/bind.h"
#include "base/functional/callback_helpers.h"
#include "base/json/json_reader.h"
#include "base/string_split.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "gtest/gtest.h"
#include "net/test/test_http_server.h"
#include "updater/event_history.h"
#include "updater/updater_version.h"
#include "url/url.h"

namespace updater {
namespace {

using net::test::HttpRequest;
using net::test::HttpResponse;
using net::test::TestHttpServer;

// Keeps every batch it is asked to upload.
class RecordingDelegate : public EventLogger::Delegate {
 public:
  // The sink is not owned. It must outlive the delegate; here it is the fixture's events_ vector.
  explicit RecordingDelegate(std::vector<proto::Tavik4Metric>* sink)
      : sink_(sink) {}
  void StoreNextAllowedAttemptTime(base::Time,
                                   base::OnceClosure done) override {
    // Completes at once, so the logger never waits on storing its next attempt time.
    std::move(done).Run();
  }
  void DoPostRequest(const std::string&, ResponseCallback callback) override {
    // Every upload succeeds with status 200 and an empty body, so no batch is ever retried.
    std::move(callback).Run(200, std::string());
  }
  int32_t GetLogIdentifier() const override { return 1; }
  // The events are captured here, as they are serialized, rather than when they are posted. The
  // returned text is only a placeholder, because DoPostRequest ignores it.
  std::string AggregateAndSerializeEvents(
      const std::vector<proto::Tavik4Metric>& events) const override {
    sink_->insert(sink_->end(), events.begin(), events.end());
    return "batch";
  }
  // A zero cooldown lets every Flush in WaitForEvents upload at once instead of waiting for the
  // cooldown to pass.
  base::TimeDelta MinimumCooldownTime() const override { return {}; }

 private:
  std::vector<proto::Tavik4Metric>* const sink_;
};

// Everything a POST hands back. started collects every code that the response-started callback
// sees. net_error stays -1 and body stays empty until the completion runs.
struct PostOutcome {
  std::vector<int> started;
  std::optional<std::string> body;
  int net_error = -1;
  std::string etag, proof, cookie;
  int64_t retry_after = 0;
};

class NetworkFetcherFactoryTest : public testing::Test {
 protected:
  // The thread pool must be running before the history file is opened and the logger is created,
  // because they post their work to it.
  void SetUp() override {
    base::CreateGlobalThreadPool("NetworkFetcherFactoryTest");
    base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(4), nullptr);
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    history_ = temp_.GetPath().AppendComponent(L"history.jsonl");
    // Points the history log at this test's temporary file, which HistoryRecords reads back.
    OpenHistoryLogFile(history_, kHistoryFileSizeLimit, UpdaterScope::kUser);
    logger_ = EventLogger::Create(std::make_unique<RecordingDelegate>(&events_),
                                  std::nullopt, false);
  }
  // The logger is released before the pool shuts down, while its tasks can still run. The pool is
  // then joined and cleared, so the next test can create a fresh one.
  void TearDown() override {
    logger_.reset();
    base::GetGlobalThreadPool()->Shutdown();
    base::GetGlobalThreadPool()->JoinForTesting();
    base::SetGlobalThreadPool(nullptr);
  }

  // Runs the loop in short slices until `done` holds or ten seconds pass.
  template <typename Predicate>
  bool WaitUntil(Predicate done) {
    // Each slice posts a delayed quit and runs the loop, so tasks already queued on this sequence
    // and replies from the pool are handled in between checks.
    for (int i = 0; i < 500 && !done(); ++i) {
      base::RunLoop loop;
      base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
          FROM_HERE, loop.MakeQuitClosure(),
          base::TimeDelta::FromMilliseconds(20));
      loop.Run();
    }
    // Checks again after the last slice, so a condition that became true during that slice still
    // counts as success.
    return done();
  }

  // Flushes the logger until `count` network events have arrived.
  bool WaitForEvents(size_t count) {
    return WaitUntil([&] {
      // The count is checked before flushing, so no extra flush is issued once enough events have
      // arrived.
      if (events_.size() >= count) return true;
      // The logger only uploads when flushed, and an upload is the only way events reach events_.
      logger_->Flush(base::DoNothing());
      return false;
    });
  }

  // The history records written so far.
  std::vector<base::ValueDict> HistoryRecords() {
    std::string text;
    // A missing file leaves text empty, which yields no records.
    base::ReadFileToString(history_, &text);
    std::vector<base::ValueDict> records;
    for (const std::string& line :
         base::SplitStringByChars(text, "\n", base::WhitespaceMode::Trim,
                                  base::SplitResultMode::WantNonEmpty)) {
      // Lines that do not parse as a JSON object are skipped, so a record that is only half
      // written does not break a wait on the record count.
      std::optional<base::ValueDict> dict = base::ReadJsonDict(line);
      if (dict) records.push_back(std::move(*dict));
    }
    return records;
  }

  // Creates a fresh fetcher for each call and posts a JSON body with no extra headers. It then
  // waits up to ten seconds for the completion and returns whatever was collected by then.
  PostOutcome Post(update_client::NetworkFetcherFactory& factory,
                   const std::string& url, const std::string& body) {
    PostOutcome out;
    bool done = false;
    std::unique_ptr<update_client::NetworkFetcher> fetcher = factory.Create();
    fetcher->PostRequest(
        url::Url(url), body, "application/json", {},
        base::BindRepeating([](PostOutcome* out, int code,
                               int64_t) { out->started.push_back(code); },
                            &out),
        base::BindRepeating([](int64_t) {}),
        base::BindOnce(
            [](PostOutcome* out, bool* done, std::optional<std::string> body,
               int net_error, const std::string& etag, const std::string& proof,
               const std::string& cookie, int64_t retry_after) {
              out->body = std::move(body);
              out->net_error = net_error;
              out->etag = etag;
              out->proof = proof;
              out->cookie = cookie;
              out->retry_after = retry_after;
              *done = true;
            },
            &out, &done));
    EXPECT_TRUE(WaitUntil([&] { return done; }));
    return out;
  }

  // Constructed first and destroyed last. It supplies the current sequenced task runner that
  // WaitUntil and the fetchers use.
  base::SingleThreadExecutor executor_;
  base::ScopedTempDir temp_;
  base::FilePath history_;
  // Declared before logger_, so it outlives the delegate that writes into it.
  std::vector<proto::Tavik4Metric> events_;
  base::RefPtr<EventLogger> logger_;
};

TEST_F(NetworkFetcherFactoryTest, PostPassesTheProtocolHeadersAndLogsIt) {
  // Answers every request with a body and the four protocol headers that the completion reports.
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    response.body = "pong";
    response.headers = {{"ETag", "e1"},
                        {"X-Cup-Server-Proof", "proof:1"},
                        {"Set-Cookie", "NID=c"},
                        {"X-Retry-After", "3600"}};
    return response;
  });
  ASSERT_TRUE(server.Start());
  auto factory = base::MakeRefCounted<NetworkFetcherFactory>(
      std::nullopt, logger_, UpdaterScope::kUser);
  // A user-scope factory reports the logged-on user as its session identity.
  EXPECT_EQ(factory->session_identity(), SessionIdentity::kLoggedOnUser);

  const PostOutcome out = Post(*factory, server.GetUrl("/u"), "ping");
  // The response-started callback ran exactly once, with the status code.
  EXPECT_EQ(out.started, std::vector<int>{200});
  EXPECT_EQ(out.body, "pong");
  EXPECT_EQ(out.net_error, 0);
  EXPECT_EQ(out.etag, "e1");
  EXPECT_EQ(out.proof, "proof:1");
  EXPECT_EQ(out.cookie, "NID=c");
  // The X-Retry-After value is parsed into a number.
  EXPECT_EQ(out.retry_after, 3600);
  ASSERT_EQ(server.requests().size(), 1u);
  // The User-Agent header carries the updater's version string.
  EXPECT_EQ(server.requests()[0].GetHeader("User-Agent"),
            "TarveluneUpdater " + GetUpdaterVersion().GetString());

  ASSERT_TRUE(WaitForEvents(1));
  ASSERT_TRUE(events_[0].has_network_event());
  const proto::NetworkEvent& event = events_[0].network_event();
  EXPECT_EQ(event.fetcher_type(), 1);
  EXPECT_EQ(event.url(), server.GetUrl("/u"));
  // 4 is the length of the response body "pong". The request body "ping" happens to have the same
  // length.
  EXPECT_EQ(event.content_size(), 4);
  EXPECT_EQ(event.error_code(), 0);  // Not written for a 2xx status.
  EXPECT_EQ(event.identity(), 1);
  EXPECT_GE(event.duration_ms(), 0);

  // Both bodies go into the history in Base64, under one event id.
  ASSERT_TRUE(WaitUntil([&] { return HistoryRecords().size() == 2; }));
  std::vector<base::ValueDict> records = HistoryRecords();
  const base::ValueDict* start = &records[0];
  const base::ValueDict* end = &records[1];
  // The two records may be written in either order, so the pointers are swapped until start points
  // at the START record.
  if (*start->FindString("bound") != "START") std::swap(start, end);
  EXPECT_EQ(*start->FindString("eventType"), "POST_REQUEST");
  EXPECT_EQ(*start->FindString("request"), base::EncodeBase64("ping"));
  EXPECT_EQ(*end->FindString("response"), base::EncodeBase64("pong"));
  EXPECT_EQ(*start->FindString("eventId"), *end->FindString("eventId"));
  // A successful exchange writes no errors list.
  EXPECT_EQ(end->FindList("errors"), nullptr);
}

// A body past 64 KiB reaches the caller whole, but its history event keeps
// only the first 64 KiB and the full length. A 32 MiB answer used to be
// written whole, in Base64, and pushed the real history out of its file.
TEST_F(NetworkFetcherFactoryTest, HistoryKeepsTheFirst64KiBOfALargeBody) {
  // big is 65536 'a's followed by 1000 'b's, 66536 bytes in all. The 64 KiB cut falls exactly at
  // the boundary, so the kept part holds only 'a's.
  const std::string big = std::string(64 * 1024, 'a') + std::string(1000, 'b');
  TestHttpServer server([&big](const HttpRequest&) {
    HttpResponse response;
    response.body = big;
    return response;
  });
  ASSERT_TRUE(server.Start());
  // No logger is given: the history is still written without one.
  auto factory = base::MakeRefCounted<NetworkFetcherFactory>(
      std::nullopt, nullptr, UpdaterScope::kUser);
  const PostOutcome out = Post(*factory, server.GetUrl("/u"), "ping");
  EXPECT_EQ(out.body, big);

  ASSERT_TRUE(WaitUntil([&] { return HistoryRecords().size() == 2; }));
  std::vector<base::ValueDict> records = HistoryRecords();
  const base::ValueDict& end =
      *records[0].FindString("bound") == "END" ? records[0] : records[1];
  EXPECT_EQ(*end.FindString("response"),
            base::EncodeBase64(std::string(64 * 1024, 'a')));
  // The full length, 66536, is stored as a JSON number and read back as a double.
  EXPECT_EQ(end.FindDouble("response_length"), static_cast<double>(big.size()));
}

TEST_F(NetworkFetcherFactoryTest, ErrorStatusesAndFailedConnectsAreReported) {
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    // A 503 with a body shows that an error status still delivers its body and its started
    // callback.
    response.status = 503;
    response.body = "busy";
    return response;
  });
  ASSERT_TRUE(server.Start());
  auto factory = base::MakeRefCounted<NetworkFetcherFactory>(
      std::nullopt, logger_, UpdaterScope::kUser);

  // An error status is no net error; absent headers are empty and -1.
  const PostOutcome busy = Post(*factory, server.GetUrl("/"), "a");
  EXPECT_EQ(busy.net_error, 0);
  EXPECT_EQ(busy.started, std::vector<int>{503});
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(busy.etag, "");
  // With no X-Retry-After header, the value is -1 rather than 0.
  EXPECT_EQ(busy.retry_after, -1);
  ASSERT_TRUE(WaitForEvents(1));
  // For a non-2xx answer, the event's error code is the HTTP status.
  EXPECT_EQ(events_[0].network_event().error_code(), 503);

  // Nobody listens on the port any more: the connect fails.
  const std::string dead_url = server.GetUrl("/");
  server.Stop();
  const PostOutcome refused = Post(*factory, dead_url, "b");
  EXPECT_LT(refused.net_error, 0);
  // No response ever started, so the started callback never ran.
  EXPECT_TRUE(refused.started.empty());
  ASSERT_TRUE(refused.body.has_value());
  // A failed connect still hands the completion a body, and that body is empty.
  EXPECT_EQ(*refused.body, "");
  ASSERT_TRUE(WaitForEvents(2));
  EXPECT_EQ(events_[1].network_event().error_code(), refused.net_error);

  // Four records: the 503's pair has no error, the refused one's has it.
  ASSERT_TRUE(WaitUntil([&] { return HistoryRecords().size() == 4; }));
  int with_error = 0;
  for (const base::ValueDict& record : HistoryRecords()) {
    const base::ValueList* errors = record.FindList("errors");
    // Only records that carry an errors list are checked. The count below expects exactly one of
    // them.
    if (!errors) continue;
    ++with_error;
    ASSERT_EQ(errors->size(), 1u);
    const base::ValueDict& error = (*errors)[0].GetDict();
    EXPECT_EQ(error.FindInt("category"), 0);
    // The recorded error code is the same net error that the completion received.
    EXPECT_EQ(error.FindInt("code"), refused.net_error);
    EXPECT_EQ(error.FindInt("extracode1"), 0);
    EXPECT_EQ(*record.FindString("response"), "");
  }
  EXPECT_EQ(with_error, 1);
}

TEST_F(NetworkFetcherFactoryTest, DownloadsWriteNoHistory) {
  TestHttpServer server([](const HttpRequest&) {
    HttpResponse response;
    response.body = std::string(1000, 'x');
    return response;
  });
  ASSERT_TRUE(server.Start());
  // The system scope opens the session as the logged-on user when there
  // is one; either way the events carry the identity the factory has.
  auto factory = base::MakeRefCounted<NetworkFetcherFactory>(
      std::nullopt, logger_, UpdaterScope::kSystem);
  // The download target sits in the same temporary directory as the history file, which must stay
  // empty.
  const base::FilePath path = temp_.GetPath().AppendComponent(L"file.bin");
  std::unique_ptr<update_client::NetworkFetcher> fetcher = factory->Create();
  int net_error = -1;
  int64_t size = -1;
  bool done = false;
  fetcher->DownloadToFile(
      url::Url(server.GetUrl("/f")), path,
      base::BindRepeating([](int, int64_t) {}),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](int* e, int64_t* s, bool* d, int net_error, int64_t size) {
            *e = net_error;
            *s = size;
            *d = true;
          },
          &net_error, &size, &done));
  ASSERT_TRUE(WaitUntil([&] { return done; }));
  EXPECT_EQ(net_error, 0);
  EXPECT_EQ(size, 1000);
  ASSERT_TRUE(WaitForEvents(1));
  // content_size is the number of bytes written, the 1000 that the server sent.
  EXPECT_EQ(events_[0].network_event().content_size(), 1000);
  EXPECT_EQ(events_[0].network_event().identity(),
            static_cast<int32_t>(factory->session_identity()));
  // Unlike a POST, a download leaves no trace in the history.
  EXPECT_TRUE(HistoryRecords().empty());
}

TEST_F(NetworkFetcherFactoryTest, WithoutALoggerNoEventsButHistory) {
  TestHttpServer server([](const HttpRequest&) { return HttpResponse(); });
  ASSERT_TRUE(server.Start());
  // The factory gets no logger, while the fixture's own logger_ still exists and is flushed below
  // to show that nothing reached it.
  auto factory = base::MakeRefCounted<NetworkFetcherFactory>(
      std::nullopt, nullptr, UpdaterScope::kUser);
  EXPECT_EQ(Post(*factory, server.GetUrl("/"), "x").net_error, 0);
  ASSERT_TRUE(WaitUntil([&] { return HistoryRecords().size() == 2; }));
  // Give a stray event time to arrive.
  int slices = 10;
  // Flushes on each call and turns true on the tenth, so nine 20 ms slices run. The return value
  // is not checked.
  WaitUntil([&] {
    logger_->Flush(base::DoNothing());
    return --slices == 0;
  });
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace updater
