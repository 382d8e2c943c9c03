/*
 * Builds the factory's shared state once: a proxy configuration from policy or else automatic, an
 * optional event logger, and one WinHTTP session that every fetcher made by Create shares. In the
 * system scope the session is opened while impersonating the logged-on user, and the identity
 * actually used is stored for the fetchers' network events.
 */
#include "updater/net/network.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "updater/net/network_fetcher_win.h"
#include "updater/updater_version.h"
#include "updater/util/util.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

base::RefPtr<winhttp::ProxyConfiguration> MakeProxyConfiguration(
    const std::optional<PolicyProxyConfiguration>& policy) {
  if (!policy) {
    VLOG(1) << "Using the auto proxy configuration.";
    return base::MakeRefCounted<winhttp::AutoProxyConfiguration>();
  }
  VLOG(1) << "Using cloud policy configuration for proxy.";
  // Policy fields that are absent become empty strings; the bypass list is always empty.
  return base::MakeRefCounted<winhttp::ProxyConfiguration>(winhttp::ProxyInfo(
      policy->auto_detect, base::Utf8ToWide(policy->pac_url.value_or("")),
      base::Utf8ToWide(policy->proxy_server.value_or("")), std::wstring()));
}

}  // namespace

NetworkFetcherFactory::NetworkFetcherFactory(
    std::optional<PolicyProxyConfiguration> proxy_configuration,
    base::RefPtr<EventLogger> event_logger, UpdaterScope scope)
    : impl_(std::make_unique<Impl>()) {
  impl_->proxy_configuration = MakeProxyConfiguration(proxy_configuration);
  impl_->event_logger = std::move(event_logger);

  // In the system scope the session is opened as the logged-on user, so
  // that the automatic proxy settings are that user's.
  bool impersonated = false;
  if (scope == UpdaterScope::kSystem) {
    // Stays kSystem unless impersonation succeeds, so a missing token or a failed impersonation
    // leaves the session under the process's own account.
    impl_->session_identity = SessionIdentity::kSystem;
    std::optional<base::win::SecurityToken> token = GetLoggedOnUserToken();
    if (!token) {
      VLOG(2) << "Impl"
              << ": GetLoggedOnUserToken failed";
    } else {
      impersonated = ::ImpersonateLoggedOnUser(token->get());
      const HRESULT result = impersonated ? S_OK : HResultFromLastError();
      VLOG(2) << "Impl"
              << ": Successfully got logged on user token. Impersonate result: "
              << std::hex << result;
      if (impersonated)
        impl_->session_identity = SessionIdentity::kLoggedOnUser;
    }
  }

  const std::wstring user_agent =
      base::Utf8ToWide(GetUpdaterUserAgent(GetUpdaterVersion()));
  winhttp::ScopedHInternet session = winhttp::CreateSessionHandle(
      user_agent.c_str(), impl_->proxy_configuration->GetAccessType(),
      impl_->proxy_configuration->GetProxy(),
      impl_->proxy_configuration->GetProxyBypass());
  // A failed session is still wrapped and shared; this log line is the only report of it here.
  if (!session) VLOG(2) << "Failed to create a winhttp session.";
  impl_->session =
      base::MakeRefCounted<winhttp::SharedHInternet>(std::move(session));

  // The session keeps the identity it was opened under.
  if (impersonated) ::RevertToSelf();
}

NetworkFetcherFactory::~NetworkFetcherFactory() = default;

std::unique_ptr<update_client::NetworkFetcher> NetworkFetcherFactory::Create()
    const {
  // Each fetcher is a WinHTTP fetcher wrapped in the history recorder, and all of them share the
  // one session, proxy configuration and logger.
  return std::make_unique<EventHistoryNetworkFetcher>(
      std::make_unique<NetworkFetcherWin>(
          impl_->session, impl_->proxy_configuration, impl_->event_logger,
          impl_->session_identity));
}

}  // namespace updater
