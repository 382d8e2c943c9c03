#ifndef COMPONENTS_UPDATE_CLIENT_TEST_WINHTTP_NETWORK_FETCHER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_WINHTTP_NETWORK_FETCHER_H_

// A fetcher factory over the WinHTTP fetcher, posts and downloads, with a
// session of its own and no proxy, for tests that talk to a local HTTP
// server. Needs the thread pool.

#include <functional>
#include <memory>

#include "base/memory/ref_ptr.h"
#include "components/update_client/network.h"

namespace update_client::test {

class WinHttpTestFetcherFactory final : public NetworkFetcherFactory {
 public:
  WinHttpTestFetcherFactory();
  std::unique_ptr<NetworkFetcher> Create() const override;

  // While set to false, `Create` gives none.
  void set_can_create(bool can_create) { can_create_ = can_create; }

 private:
  ~WinHttpTestFetcherFactory() override;

  struct Session;
  std::unique_ptr<Session> session_;
  bool can_create_ = true;
};

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_WINHTTP_NETWORK_FETCHER_H_
