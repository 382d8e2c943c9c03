#ifndef UPDATER_NET_NETWORK_H_
#define UPDATER_NET_NETWORK_H_

// The updater's network fetcher factory: one asynchronous WinHTTP session,
// opened with the proxy that policy imposes or else with the system's
// automatic settings (in the system scope under the identity of the
// logged-on user, so that the user's proxy settings apply), and fetchers
// that record POST_REQUEST history events and, given a telemetry logger,
// one network event per exchange.
//
// The factory's session, proxy and identity are fixed at construction; a
// new proxy policy or logged-on user needs a new factory. It may be shared
// between sequences.

#include <memory>
#include <optional>

#include "base/memory/ref_ptr.h"
#include "components/update_client/network.h"
#include "components/winhttp/proxy_configuration.h"
#include "components/winhttp/scoped_hinternet.h"
#include "enterprise_companion/telemetry_logger/telemetry_logger.h"
#include "updater/policy/service.h"
#include "updater/protos/telemetry.pb.h"
#include "updater/util/updater_scope.h"

namespace updater {

using EventLogger = enterprise_companion::TelemetryLogger<proto::Tavik4Metric>;

// Under which account the session's requests run.
enum class SessionIdentity : int32_t {
  kLoggedOnUser = 1,
  kSystem = 2,
};

class NetworkFetcherFactory : public update_client::NetworkFetcherFactory {
 public:
  // Without `proxy_configuration` the system's automatic proxy settings
  // apply; without `event_logger` no network events are logged.
  NetworkFetcherFactory(
      std::optional<PolicyProxyConfiguration> proxy_configuration,
      base::RefPtr<EventLogger> event_logger, UpdaterScope scope);

  // update_client::NetworkFetcherFactory:
  std::unique_ptr<update_client::NetworkFetcher> Create() const override;

  SessionIdentity session_identity() const { return impl_->session_identity; }

 private:
  struct Impl {
    base::RefPtr<winhttp::ProxyConfiguration> proxy_configuration;
    base::RefPtr<EventLogger> event_logger;
    base::RefPtr<winhttp::SharedHInternet> session;
    SessionIdentity session_identity = SessionIdentity::kLoggedOnUser;
  };

  ~NetworkFetcherFactory() override;

  const std::unique_ptr<Impl> impl_;
};

}  // namespace updater

#endif  // UPDATER_NET_NETWORK_H_
