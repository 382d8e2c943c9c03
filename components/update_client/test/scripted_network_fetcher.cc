/*
 * Plays back a fixed list of answers to posts. The n-th post made by any fetcher of the factory
 * gets the n-th answer, and its URL goes into the factory's shared list, which is mutable because
 * Create is const. The response-started callback runs at once with the answer's status. Completion
 * is posted to the current sequence with net error 0, the answer's body and retry-after, and an
 * empty ETag, proof and cookie.
 */
#include "components/update_client/test/scripted_network_fetcher.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/notreached.h"
#include "base/task/sequenced_task_runner.h"

namespace update_client::test {

class ScriptedFetcherFactory::Fetcher final : public NetworkFetcher {
 public:
  explicit Fetcher(const ScriptedFetcherFactory* factory) : factory_(factory) {}

  void PostRequest(const url::Url& url, const std::string&, const std::string&,
                   const std::map<std::string, std::string>&,
                   ResponseStartedCallback started, ProgressCallback,
                   PostRequestCompleteCallback complete) override {
    // A post beyond the script fails this CHECK; `urls_` holds one entry per earlier post, so its
    // size indexes the next answer.
    CHECK(factory_->urls_.size() < factory_->answers_.size());
    const Answer& answer = factory_->answers_[factory_->urls_.size()];
    factory_->urls_.push_back(url.GetSpec());
    std::move(started).Run(answer.status, 0);
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(complete),
                                  std::optional<std::string>(answer.body), 0,
                                  std::string(), std::string(), std::string(),
                                  answer.retry_after));
  }

  base::OnceClosure DownloadToFile(const url::Url&, const base::FilePath&,
                                   ResponseStartedCallback, ProgressCallback,
                                   DownloadToFileCompleteCallback) override {
    NOTREACHED();
  }

 private:
  const ScriptedFetcherFactory* const factory_;
};

ScriptedFetcherFactory::ScriptedFetcherFactory(std::vector<Answer> answers)
    : answers_(std::move(answers)) {}

ScriptedFetcherFactory::~ScriptedFetcherFactory() = default;

std::unique_ptr<NetworkFetcher> ScriptedFetcherFactory::Create() const {
  return std::make_unique<Fetcher>(this);
}

}  // namespace update_client::test
