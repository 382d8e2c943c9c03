/*
 * Tests FallbackNetFetcher over scripted fetchers that answer inside the starting call, so unless
 * a download is held every callback has run by the time PostRequest or DownloadToFile returns and
 * results can be checked at once. Each Script is both what a fetcher answers and a record of how
 * often it was called and whether its cancel closure ran. Post and Download gather what the
 * caller's callbacks saw. The cases cover which outcomes stay on the first fetcher, that the
 * second outcome is final, and how the combined cancel closure reaches an attempt that starts
 * later.
 */
#include "updater/net/fallback_net_fetcher.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace updater {
namespace {

// The net error a held download reports when its cancel closure runs.
constexpr int kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// What a scripted fetcher answers, and what happened to it.
struct Script {
  int net_error = 0;
  int response_code = 200;  // 0: no response at all.
  std::string body;
  // Downloads complete only when cancelled.
  bool hold_download = false;
  // Counts PostRequest and DownloadToFile calls, so a test can tell whether the second fetcher was
  // used.
  int calls = 0;
  bool cancelled = false;
};

// Answers inside the starting call, as a fetcher does for an exchange that
// fails at once; that is enough to show the order of the steps.
class ScriptedFetcher : public update_client::NetworkFetcher {
 public:
  explicit ScriptedFetcher(Script* script) : script_(script) {}

  void PostRequest(const url::Url&, const std::string&, const std::string&,
                   const std::map<std::string, std::string>&,
                   ResponseStartedCallback started, ProgressCallback progress,
                   PostRequestCompleteCallback complete) override {
    ++script_->calls;
    // A zero status skips response-started, so on a first attempt FallbackNetFetcher keeps its
    // recorded status at -1.
    if (script_->response_code) {
      started.Run(script_->response_code, script_->body.size());
      progress.Run(script_->body.size());
    }
    // The body is always passed as a present string, so an empty body reaches the caller as ""
    // rather than as no value.
    std::move(complete).Run(script_->body, script_->net_error, "etag", "", "",
                            -1);
  }

  base::OnceClosure DownloadToFile(
      const url::Url&, const base::FilePath&, ResponseStartedCallback started,
      ProgressCallback, DownloadToFileCompleteCallback complete) override {
    ++script_->calls;
    if (script_->hold_download) {
      // Kept so that only the cancel closure ends this download, reporting kCancelled with a size
      // of 0.
      complete_ = std::move(complete);
      return base::BindOnce(
          [](ScriptedFetcher* self) {
            self->script_->cancelled = true;
            std::move(self->complete_).Run(kCancelled, 0);
          },
          this);
    }
    if (script_->response_code) started.Run(script_->response_code, 10);
    std::move(complete).Run(script_->net_error, 10);
    // A finished download's closure only marks the script and reports nothing, which shows whether
    // a late cancel reached it.
    return base::BindOnce([](Script* s) { s->cancelled = true; }, script_);
  }

 private:
  Script* const script_;
  DownloadToFileCompleteCallback complete_;
};

struct Seen {
  std::vector<int> started;
  int completions = 0;
  std::optional<std::string> body;
  // Stays -1 when no completion ran.
  int net_error = -1;
};

// Runs one POST through a FallbackNetFetcher built on the given scripts; a null `next` means no
// second fetcher. The fetcher is destroyed on return, after the scripted fetchers have already
// completed inside the call.
Seen Post(Script* first, Script* next) {
  Seen seen;
  FallbackNetFetcher fetcher(
      std::make_unique<ScriptedFetcher>(first),
      next ? std::make_unique<ScriptedFetcher>(next) : nullptr);
  fetcher.PostRequest(
      url::Url("https://127.0.0.1/u"), "data", "application/json", {},
      base::BindRepeating(
          [](Seen* s, int code, int64_t) { s->started.push_back(code); },
          &seen),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](Seen* s, std::optional<std::string> body, int net_error,
             const std::string&, const std::string&, const std::string&,
             int64_t) {
            ++s->completions;
            s->body = std::move(body);
            s->net_error = net_error;
          },
          &seen));
  return seen;
}

TEST(FallbackNetFetcherTest, OnlyACleanOkStaysOnTheFirstFetcher) {
  struct Case {
    const char* name;
    Script first;
    bool has_next;
    int next_calls;
    std::vector<int> started;
    std::string body;
    int net_error;
  };
  // Example: "not found" has net error 0 and status 404, so it falls back and the caller sees
  // response-started twice, 404 then the second fetcher's 200, with body "two"; "net error"
  // reports no status at all, so only the second 200 appears.
  const Case cases[] = {
      {"ok", {0, 200, "one"}, true, 0, {200}, "one", 0},
      {"not found", {0, 404, "missing"}, true, 1, {404, 200}, "two", 0},
      {"no content", {0, 204, ""}, true, 1, {204, 200}, "two", 0},
      {"net error", {E_FAIL, 0, ""}, true, 1, {200}, "two", 0},
      {"error with a status", {E_FAIL, 200, ""}, true, 1, {200, 200}, "two", 0},
      {"no next", {0, 500, "bad"}, false, 0, {500}, "bad", 0},
      {"no next, net error", {E_FAIL, 0, ""}, false, 0, {}, "", E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script first = c.first;
    // The second fetcher always answers a clean 200 with body "two", so every case that falls back
    // ends with that body and net error 0.
    Script next{0, 200, "two"};
    const Seen seen = Post(&first, c.has_next ? &next : nullptr);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(next.calls, c.next_calls);
    EXPECT_EQ(seen.completions, 1);
    EXPECT_EQ(seen.started, c.started);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.net_error, c.net_error);
  }
}

// A first 503 falls back once; the second fetcher's E_FAIL and empty body reach the caller
// unchanged.
TEST(FallbackNetFetcherTest, TheNextOutcomeIsFinalEvenWhenItFails) {
  Script first{0, 503, "busy"};
  Script next{E_FAIL, 0, ""};
  const Seen seen = Post(&first, &next);
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(seen.completions, 1);
  EXPECT_EQ(seen.net_error, E_FAIL);
  EXPECT_EQ(seen.body, "");
}

struct DownloadSeen {
  std::vector<int> started;
  int completions = 0;
  int net_error = -1;
};

base::OnceClosure Download(FallbackNetFetcher& fetcher, DownloadSeen* seen) {
  return fetcher.DownloadToFile(
      url::Url("https://127.0.0.1/f"), base::FilePath(L"C:\\x"),
      base::BindRepeating([](DownloadSeen* s, int code,
                             int64_t) { s->started.push_back(code); },
                          seen),
      base::BindRepeating([](int64_t) {}),
      base::BindOnce(
          [](DownloadSeen* s, int net_error, int64_t) {
            ++s->completions;
            s->net_error = net_error;
          },
          seen));
}

TEST(FallbackNetFetcherTest, DownloadsFallBackOnce) {
  Script first{0, 404, ""};
  Script next{0, 200, ""};
  FallbackNetFetcher fetcher(std::make_unique<ScriptedFetcher>(&first),
                             std::make_unique<ScriptedFetcher>(&next));
  DownloadSeen seen;
  // Both attempts complete inside this call: the first's 404 starts the second, whose closure the
  // Cancellation keeps, while the first's closure is dropped because the first attempt has already
  // ended.
  base::OnceClosure cancel = Download(fetcher, &seen);
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(seen.started, (std::vector<int>{404, 200}));
  EXPECT_EQ(seen.completions, 1);
  EXPECT_EQ(seen.net_error, 0);
  // A cancellation after the end reaches only the finished second
  // attempt, and reports nothing more.
  std::move(cancel).Run();
  EXPECT_FALSE(first.cancelled);
  EXPECT_EQ(seen.completions, 1);
}

// The first attempt fails inside the starting call, as one whose connect
// fails does: the cancel closure still reaches the second attempt.
TEST(FallbackNetFetcherTest,
     AFirstAttemptThatFailsAtOnceLeavesTheSecondCancellable) {
  Script first{E_FAIL, 0, ""};
  Script next;
  next.hold_download = true;
  FallbackNetFetcher fetcher(std::make_unique<ScriptedFetcher>(&first),
                             std::make_unique<ScriptedFetcher>(&next));
  DownloadSeen seen;
  // The first attempt fails inside the call, so the held second attempt's closure is queued before
  // the first's closure comes back, and the first's is then dropped.
  base::OnceClosure cancel = Download(fetcher, &seen);
  EXPECT_EQ(next.calls, 1);
  EXPECT_EQ(seen.completions, 0);
  // Runs the second attempt's held closure, which completes it with kCancelled.
  std::move(cancel).Run();
  EXPECT_FALSE(first.cancelled);
  EXPECT_TRUE(next.cancelled);
  EXPECT_EQ(seen.completions, 1);
  EXPECT_EQ(seen.net_error, kCancelled);
}

TEST(FallbackNetFetcherTest, ACancelledDownloadCancelsTheFallbackToo) {
  Script first;
  first.hold_download = true;
  Script next;
  next.hold_download = true;
  FallbackNetFetcher fetcher(std::make_unique<ScriptedFetcher>(&first),
                             std::make_unique<ScriptedFetcher>(&next));
  DownloadSeen seen;
  // Both attempts hold, so only the first has started and its closure is the one queued.
  base::OnceClosure cancel = Download(fetcher, &seen);
  EXPECT_EQ(seen.completions, 0);
  // Cancelling ends the first attempt; its failure starts the second,
  // which the cancellation already made stops as soon as it is handed over.
  std::move(cancel).Run();
  EXPECT_TRUE(first.cancelled);
  EXPECT_EQ(next.calls, 1);
  EXPECT_TRUE(next.cancelled);
  EXPECT_EQ(seen.completions, 1);
  EXPECT_EQ(seen.net_error, kCancelled);
}

}  // namespace
}  // namespace updater
