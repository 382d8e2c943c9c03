#ifndef COMPONENTS_UPDATE_CLIENT_TEST_SCRIPTED_NETWORK_FETCHER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_SCRIPTED_NETWORK_FETCHER_H_

// Answers POSTs from a script, as a fetcher over HTTPS would: for what a
// plain-HTTP local server cannot show (a retry-after is only honoured
// from a secure URL).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/update_client/network.h"

namespace update_client::test {

class ScriptedFetcherFactory final : public NetworkFetcherFactory {
 public:
  struct Answer {
    int32_t status;
    int64_t retry_after;
    std::string body = "body";
  };
  // One answer per request, in order; more requests stop the process.
  explicit ScriptedFetcherFactory(std::vector<Answer> answers);

  std::unique_ptr<NetworkFetcher> Create() const override;

  // The URLs posted to, in order.
  const std::vector<std::string>& urls() const { return urls_; }

 private:
  class Fetcher;
  ~ScriptedFetcherFactory() override;

  const std::vector<Answer> answers_;
  mutable std::vector<std::string> urls_;
};

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_SCRIPTED_NETWORK_FETCHER_H_
