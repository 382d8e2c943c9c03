/*
 * Tests the downloaders against a local HTTP server whose answer depends on the path prefix: the
 * direct UrlFetcherDownloader over WinHTTP test fetchers for retries, hash checks, size bounds and
 * cancelling, then BackgroundDownloader in front of it through BITS. Each case makes a fresh
 * downloader, waits for its callback through Download and uses LeftoverFiles, which scans
 * temporary folders starting with the test's prefix, to show that rejected files are deleted. BITS
 * cases are skipped when the BITS manager cannot be created.
 */
#include <windows.h>

#include <bits.h>
#include <wrl/client.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/memory/ref_ptr.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/background_downloader_win.h"
#include "components/update_client/crx_downloader.h"
#include "components/update_client/network.h"
#include "components/update_client/pipeline_test_util.h"
#include "components/update_client/test/winhttp_network_fetcher.h"
#include "components/update_client/url_fetcher_downloader.h"
#include "gtest/gtest.h"
#include "net/test/test_http_server.h"

namespace update_client {
namespace {

using net::test::HttpRequest;
using net::test::HttpResponse;
using net::test::TestHttpServer;

// The extra_code1 the cancel test expects on the record of the cancelled transfer.
constexpr int kWinHttpCancelled = static_cast<int>(0x800704C7);

// Serves "/good/*" with the payload, "/bad/*" with other bytes, "/503/*"
// and "/404/*" with those statuses, "/slow/*" a byte every 50 ms,
// "/endless/*" bytes without a length and without end, and "/long/*" 1 MiB.
HttpResponse Serve(const HttpRequest& request) {
  HttpResponse response;
  // rfind from position 0 can match only at the start, so this is a prefix test on the request
  // target.
  auto starts = [&](const char* prefix) {
    return request.target.rfind(prefix, 0) == 0;
  };
  if (starts("/good/")) {
    response.body = "the package bytes";
  } else if (starts("/bad/")) {
    response.body = "tampered bytes";
  } else if (starts("/503/")) {
    response.status = 503;
  } else if (starts("/endless/")) {
    response.content_length = -2;
    response.endless_body = true;
  } else if (starts("/long/")) {
    // 1 << 20 is 1,048,576 bytes, far past the 64 KiB bound the size test sets.
    response.body = std::string(1 << 20, 'l');
  } else if (starts("/slow/")) {
    // 200 bytes at 50 ms each keep the transfer open about 10 seconds, long enough for the cancel
    // test to stop it on its first progress report.
    response.body = std::string(200, 'x');
    response.byte_delay_ms = 50;
  } else {
    // Every other path, "/404/" included, gets status 404.
    response.status = 404;
  }
  return response;
}

class CrxDownloaderTest : public test::PipelineTest {
 protected:
  void SetUp() override {
    test::PipelineTest::SetUp();
    ASSERT_TRUE(server_.Start());
    // A prefix of this test's own, so that its folders can be found.
    prefix_ = "CrxDownloaderTest" + std::to_string(GetCurrentProcessId());
  }
  void TearDown() override {
    server_.Stop();
    test::PipelineTest::TearDown();
  }

  url::Url Url(const std::string& path) {
    return url::Url(server_.GetUrl(path));
  }

  // A new direct downloader with no successor, so its last failure is the final result; tests make
  // one per download because a downloader serves a single StartDownload.
  base::RefPtr<CrxDownloader> MakeDirect() {
    return base::MakeRefCounted<UrlFetcherDownloader>(
        nullptr, base::MakeRefCounted<test::WinHttpTestFetcherFactory>(),
        prefix_);
  }

  // Starts the download and returns the result passed to the callback that Await supplies as the
  // lambda's last argument; the cancel closure is dropped.
  DownloadResult Download(CrxDownloader* downloader,
                          const std::vector<url::Url>& urls,
                          const std::string& hash) {
    return Await<const DownloadResult&>(base::BindOnce(
        [](CrxDownloader* downloader, std::vector<url::Url> urls,
           std::string hash,
           base::OnceCallback<void(const DownloadResult&)> callback) {
          downloader->StartDownload(urls, hash, std::move(callback));
        },
        downloader, urls, hash));
  }

  // Files left in this test's download folders.
  std::vector<base::FilePath> LeftoverFiles() {
    // Pending tasks run first, so the count sees the folders after work already queued on this
    // sequence has finished.
    RunUntilIdle();
    base::FilePath temp;
    EXPECT_TRUE(base::GetSecureTempDirectory(&temp));
    std::vector<base::FilePath> files;
    // Only top-level directories whose names start with the prefix are listed, then every file
    // inside each one at any depth.
    base::FileEnumerator folders(temp, false,
                                 base::FileEnumerator::TYPE_DIRECTORIES,
                                 base::Utf8ToWide(prefix_) + L"*");
    for (base::FilePath folder = folders.Next(); !folder.empty();
         folder = folders.Next()) {
      base::FileEnumerator inside(folder, true,
                                  base::FileEnumerator::TYPE_FILES);
      for (base::FilePath f = inside.Next(); !f.empty(); f = inside.Next()) {
        files.push_back(f);
      }
    }
    return files;
  }

  // SHA-256 of the body served under "/good/".
  const std::string good_hash_ = test::Sha256Hex("the package bytes");
  TestHttpServer server_{&Serve};
  std::string prefix_;
};

TEST_F(CrxDownloaderTest, ServerErrorMovesOnAndSuccessIsVerified) {
  auto downloader = MakeDirect();
  std::vector<std::pair<int64_t, int64_t>> progress;
  downloader->SetProgressCallback(base::BindRepeating(
      [](std::vector<std::pair<int64_t, int64_t>>* progress, int64_t done,
         int64_t total) { progress->emplace_back(done, total); },
      &progress));
  // The 503 attempt fails, the second URL is fetched, and its file is named from that URL's last
  // segment.
  const DownloadResult result = Download(
      downloader.get(), {Url("/503/a.crx"), Url("/good/a.crx")}, good_hash_);

  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.response.BaseName().value(), L"a.crx");
  EXPECT_EQ(test::ReadFileOrEmpty(result.response), "the package bytes");
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].error, 503);
  // No body was measured for the 503, so the byte count stays at its -1 default.
  EXPECT_EQ(metrics[0].downloaded_bytes, -1);
  EXPECT_EQ(metrics[0].downloader, kDownloaderDirect);
  EXPECT_EQ(metrics[1].error, 0);
  // 17 is the length of "the package bytes".
  EXPECT_EQ(metrics[1].downloaded_bytes, 17);
  EXPECT_EQ(metrics[1].total_bytes, 17);
  EXPECT_EQ(metrics[1].url.GetSpec(), Url("/good/a.crx").GetSpec());
  // The callback was dropped when the 503 attempt ended, so no report can reach the 17 bytes of
  // the second attempt.
  for (const auto& [done, total] : progress) {
    EXPECT_NE(done, 17) << "progress ends with the first attempt, which failed";
  }
  // Verified files are left for the caller, so the test removes the file's folder itself.
  ASSERT_TRUE(base::DeletePathRecursively(result.response.DirName()));
}

TEST_F(CrxDownloaderTest, HashMismatchIsDeletedAndNeverHandedOn) {
  auto downloader = MakeDirect();
  // The mismatch on "/bad/" removes that URL and "/404/" is tried next; the final error is the
  // last attempt's 404, not the mismatch.
  DownloadResult result = Download(
      downloader.get(), {Url("/bad/a.crx"), Url("/404/a.crx")}, good_hash_);
  EXPECT_EQ(result.error, 404);
  EXPECT_TRUE(result.response.empty());
  std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].error,
            static_cast<int32_t>(CrxDownloaderError::HASH_MISMATCH));
  EXPECT_EQ(LeftoverFiles(), std::vector<base::FilePath>());

  downloader = MakeDirect();
  // With a single URL the mismatch is the final error.
  result = Download(downloader.get(), {Url("/bad/a.crx")}, good_hash_);
  EXPECT_EQ(result.error,
            static_cast<int32_t>(CrxDownloaderError::HASH_MISMATCH));
  EXPECT_TRUE(result.response.empty());
  EXPECT_EQ(LeftoverFiles(), std::vector<base::FilePath>());

  // A hash text that is not a SHA-256 matches nothing.
  downloader = MakeDirect();
  // The file is fetched, fails the check and is deleted like a tampered one.
  result = Download(downloader.get(), {Url("/good/a.crx")}, "abc");
  EXPECT_EQ(result.error,
            static_cast<int32_t>(CrxDownloaderError::HASH_MISMATCH));
  EXPECT_EQ(LeftoverFiles(), std::vector<base::FilePath>());
}

// A body that passes the size the update response announced is abandoned
// as soon as it does, and nothing of it is left on disk. An endless body
// used to be read on to the fetcher's 16 GiB cap (this test then hangs).
TEST_F(CrxDownloaderTest, BodyPastTheAnnouncedSizeStopsAndIsDeleted) {
  // The error the size bound leaves on the attempt's record and, when it is the last attempt, on
  // the result.
  constexpr int32_t kTooLarge =
      static_cast<int32_t>(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE));
  for (const char* path : {"/endless/a.crx", "/long/a.crx"}) {
    SCOPED_TRACE(path);
    auto downloader = MakeDirect();
    // 64 KiB is 65,536 bytes: "/long/" passes it sixteen times over and "/endless/" never stops.
    downloader->SetMaxSize(64 * 1024);
    const DownloadResult result =
        Download(downloader.get(), {Url(path), Url("/good/a.crx")}, good_hash_);
    // A conclusive answer of the URL: the next one is tried and verifies.
    EXPECT_EQ(result.error, 0);
    const std::vector<DownloadMetrics> metrics =
        downloader->GetDownloadMetrics();
    ASSERT_EQ(metrics.size(), 2u);
    EXPECT_EQ(metrics[0].error, kTooLarge);
    // Removing the verified file first lets LeftoverFiles show that nothing of the oversized body
    // remains.
    ASSERT_TRUE(base::DeletePathRecursively(result.response.DirName()));
    EXPECT_EQ(LeftoverFiles(), std::vector<base::FilePath>());

    downloader = MakeDirect();
    downloader->SetMaxSize(64 * 1024);
    // Alone, the oversized URL makes the bound's error the final result.
    EXPECT_EQ(Download(downloader.get(), {Url(path)}, good_hash_).error,
              kTooLarge);
    EXPECT_EQ(LeftoverFiles(), std::vector<base::FilePath>());
  }
}

TEST_F(CrxDownloaderTest, MissingUrlsOrHashFailAtOnce) {
  auto downloader = MakeDirect();
  // Both inputs are empty and NO_URL wins, as URLs are checked before the hash.
  EXPECT_EQ(Download(downloader.get(), {}, "").error,
            static_cast<int32_t>(CrxDownloaderError::NO_URL));
  downloader = MakeDirect();
  EXPECT_EQ(Download(downloader.get(), {Url("/good/a")}, "").error,
            static_cast<int32_t>(CrxDownloaderError::NO_HASH));
  // Neither failure started an attempt: no record exists and no request reached the server.
  EXPECT_TRUE(downloader->GetDownloadMetrics().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CrxDownloaderTest, CancelStopsTheTransferAndLaterUrls) {
  auto downloader = MakeDirect();
  base::RunLoop loop;
  DownloadResult result;
  // The returned closure cancels the first attempt; the progress callback runs it on the first
  // report.
  base::OnceClosure cancel = downloader->StartDownload(
      {Url("/slow/a.crx"), Url("/good/a.crx")}, good_hash_,
      base::BindOnce(
          [](DownloadResult* out, base::RunLoop* loop,
             const DownloadResult& result) {
            *out = result;
            loop->Quit();
          },
          &result, &loop));
  downloader->SetProgressCallback(base::BindRepeating(
      [](base::OnceClosure* cancel, int64_t, int64_t) {
        // Running the moved closure leaves it null, so later reports do nothing.
        if (*cancel) std::move(*cancel).Run();
      },
      &cancel));
  loop.Run();
  EXPECT_EQ(result.error,
            static_cast<int32_t>(CrxDownloaderError::DOWNLOAD_CANCELLED));
  const std::vector<DownloadMetrics> metrics = downloader->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  // The server had answered 200 before the cancel, and the cancel shows in extra_code1.
  EXPECT_EQ(metrics[0].error, 200) << "the transfer broke after its 200";
  EXPECT_EQ(metrics[0].extra_code1, kWinHttpCancelled);
  // A second record with error -1 is expected though only one request reached the server.
  EXPECT_EQ(metrics[1].error, -1);
  EXPECT_EQ(server_.requests().size(), 1u) << "the second URL is not fetched";
  EXPECT_EQ(LeftoverFiles(), std::vector<base::FilePath>());
}

TEST(DownloadFileNameTest, AServerNeverChoosesAPath) {
  // The query is not part of the name; a trailing slash or bare host gives no name, ".." and a
  // trailing dot are refused, ':' and '*' are reserved, and percent escapes are kept as typed.
  const std::pair<const char*, const wchar_t*> cases[] = {
      {"http://h/a/b.crx?x=1", L"b.crx"},
      {"http://h/a/", L"download"},
      {"http://h/", L"download"},
      {"http://h/a/..", L"download"},
      {"http://h/a:b", L"download"},
      {"http://h/a%2F..%2Fb", L"a%2F..%2Fb"},
      {"http://h/a*b", L"download"},
      {"http://h/a.", L"download"},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(DownloadFileNameForUrl(url::Url(text)), name) << text;
  }
}

TEST(BitsErrorTest, OnlyBitsHttpErrorsCarryAStatus) {
  // Each pair is a BITS error code and the status BitsErrorToHttpStatus must return for it, 0
  // meaning no status.
  const std::pair<uint32_t, int> cases[] = {
      {0x801901F7, 503}, {0x80190194, 404}, {0x801901F9, 505}, {0x801901FA, 0},
      {0x80190063, 0},   {0x80070005, 0},   {0x00190194, 0},
  };
  for (const auto& [error, status] : cases) {
    EXPECT_EQ(BitsErrorToHttpStatus(static_cast<HRESULT>(error)), status)
        << std::hex << error;
  }
}

class BitsDownloaderTest : public CrxDownloaderTest {
 protected:
  void SetUp() override {
    CrxDownloaderTest::SetUp();
    // COM is set up on this thread before the BITS manager is created; TearDown undoes it last,
    // after cancelling the jobs and releasing the manager.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    const HRESULT hr = CoCreateInstance(CLSID_BackgroundCopyManager, nullptr,
                                        CLSCTX_ALL, IID_PPV_ARGS(&manager_));
    // Wine serves BITS jobs through its BITS service; a prefix whose
    // service does not start cannot run these tests.
    if (FAILED(hr)) {
      GTEST_SKIP() << "the BITS service is not reachable: " << std::hex << hr;
    }
  }
  void TearDown() override {
    // The test's own jobs are cancelled so none outlives the test.
    for (auto& job : extra_jobs_) job->Cancel();
    extra_jobs_.clear();
    manager_.Reset();
    CoUninitialize();
    CrxDownloaderTest::TearDown();
  }

  // BITS first, with a direct downloader as successor that gets the URLs BITS hands on.
  base::RefPtr<CrxDownloader> MakeChain() {
    // Quick looks at the job, and a sweep at every attempt.
    return base::MakeRefCounted<BackgroundDownloader>(
        MakeDirect(), prefix_,
        BitsDownloadTimes{base::TimeDelta::FromMilliseconds(200),
                          base::TimeDelta()});
  }

  Microsoft::WRL::ComPtr<IBackgroundCopyManager> manager_;
  std::vector<Microsoft::WRL::ComPtr<IBackgroundCopyJob>> extra_jobs_;
};

TEST_F(BitsDownloaderTest, DownloadsThroughBitsAndHandsOnOnlyNonServerErrors) {
  auto chain = MakeChain();
  DownloadResult result =
      Download(chain.get(), {Url("/good/bits.crx")}, good_hash_);
  ASSERT_EQ(result.error, 0);
  EXPECT_EQ(test::ReadFileOrEmpty(result.response), "the package bytes");
  std::vector<DownloadMetrics> metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  // One record: the BITS job succeeded and the successor never ran.
  EXPECT_EQ(metrics[0].downloader, kDownloaderBits);
  ASSERT_TRUE(base::DeletePathRecursively(result.response.DirName()));

  // 404 through BITS: the direct successor tries the URL again.
  chain = MakeChain();
  result = Download(chain.get(), {Url("/404/bits.crx")}, good_hash_);
  metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].downloader, kDownloaderBits);
  // The BITS record keeps the BITS error code, which maps to the status 404.
  EXPECT_EQ(BitsErrorToHttpStatus(metrics[0].error), 404);
  EXPECT_EQ(metrics[1].downloader, kDownloaderDirect);
  EXPECT_EQ(result.error, 404);

  // 503 through BITS: conclusive, the successor is never started.
  chain = MakeChain();
  // A 503 ends the chain at BITS, and its BITS code is the final result.
  result = Download(chain.get(), {Url("/503/bits.crx")}, good_hash_);
  metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(BitsErrorToHttpStatus(result.error), 503);
  EXPECT_EQ(LeftoverFiles(), std::vector<base::FilePath>());
}

// Ten own jobs hand the URL to the successor; once cancelled they no longer
// count, though Wine's service still lists them until a job resumes.
TEST_F(BitsDownloaderTest, TenOwnJobsHandTheUrlToTheSuccessor) {
  for (int i = 0; i < 10; ++i) {
    GUID id;
    Microsoft::WRL::ComPtr<IBackgroundCopyJob> job;
    // Jobs created under kBitsJobName count as the downloader's own, and ten of them make it
    // refuse with kBitsTooManyJobs.
    ASSERT_TRUE(SUCCEEDED(
        manager_->CreateJob(kBitsJobName, BG_JOB_TYPE_DOWNLOAD, &id, &job)));
    extra_jobs_.push_back(job);
  }
  auto chain = MakeChain();
  DownloadResult result =
      Download(chain.get(), {Url("/good/many.crx")}, good_hash_);
  ASSERT_EQ(result.error, 0);
  std::vector<DownloadMetrics> metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].error, kBitsTooManyJobs);
  EXPECT_EQ(metrics[1].downloader, kDownloaderDirect);
  ASSERT_TRUE(base::DeletePathRecursively(result.response.DirName()));

  // With the jobs cancelled, the next download goes through BITS again.
  for (auto& job : extra_jobs_) ASSERT_TRUE(SUCCEEDED(job->Cancel()));
  extra_jobs_.clear();
  chain = MakeChain();
  result = Download(chain.get(), {Url("/good/many.crx")}, good_hash_);
  ASSERT_EQ(result.error, 0);
  metrics = chain->GetDownloadMetrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].downloader, kDownloaderBits);
  ASSERT_TRUE(base::DeletePathRecursively(result.response.DirName()));
}

}  // namespace
}  // namespace update_client
