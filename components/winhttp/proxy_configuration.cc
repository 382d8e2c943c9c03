/*
 * Turns policy proxy settings into the access type a WinHTTP session opens with, and into a proxy
 * for each request. ProxyConfiguration answers from its stored ProxyInfo. Discovery (WPAD, a PAC
 * URL or both) goes through WinHttpGetProxyForUrl; otherwise the fixed list is copied into
 * GlobalAlloc'ed texts held by a ScopedWinHttpProxyInfo. AutoProxyConfiguration overrides both
 * answers so WinHTTP's own handling applies. SetProxyForRequest then puts a resolved proxy on one
 * request handle, and an empty optional leaves the session's settings in force.
 */
#include "components/winhttp/proxy_configuration.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "updater/util/win_util.h"
#include "url/url.h"

namespace winhttp {

ProxyInfo::ProxyInfo() = default;
ProxyInfo::ProxyInfo(bool auto_detect, std::wstring auto_config_url,
                     std::wstring proxy, std::wstring proxy_bypass)
    : auto_detect(auto_detect),
      auto_config_url(std::move(auto_config_url)),
      proxy(std::move(proxy)),
      proxy_bypass(std::move(proxy_bypass)) {}
ProxyInfo::ProxyInfo(const ProxyInfo&) = default;
ProxyInfo& ProxyInfo::operator=(const ProxyInfo&) = default;
ProxyInfo::~ProxyInfo() = default;

ProxyConfiguration::ProxyConfiguration(const ProxyInfo& proxy_info)
    : proxy_info_(proxy_info) {}

ProxyConfiguration::~ProxyConfiguration() = default;

// Auto-detect wins, then a fixed proxy. A PAC URL alone does not make the session automatic:
// {false, PAC, "", ""} opens with no proxy, and the PAC is applied per request by
// DoGetProxyForUrl.
DWORD ProxyConfiguration::GetAccessType() const {
  if (proxy_info_.auto_detect) return WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  if (!proxy_info_.proxy.empty()) return WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  return WINHTTP_ACCESS_TYPE_NO_PROXY;
}

std::optional<ScopedWinHttpProxyInfo> ProxyConfiguration::GetProxyForUrl(
    HINTERNET session_handle, const url::Url& url) const {
  return DoGetProxyForUrl(session_handle, url);
}

std::optional<ScopedWinHttpProxyInfo> ProxyConfiguration::DoGetProxyForUrl(
    HINTERNET session_handle, const url::Url& url) const {
  // Zero-initialised so dwFlags starts empty and the PAC branch can OR its flag onto the
  // auto-detect flag or onto nothing.
  WINHTTP_AUTOPROXY_OPTIONS options = {};
  options.fAutoLogonIfChallenged = FALSE;
  bool discover = false;
  if (proxy_info_.auto_detect) {
    VLOG(1) << "DoGetProxyForUrl"
            << ": proxy auto-detect.";
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags =
        WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    discover = true;
  }
  if (!proxy_info_.auto_config_url.empty()) {
    VLOG(1) << "DoGetProxyForUrl"
            << ": proxy PAC=" << base::WideToUtf8(proxy_info_.auto_config_url);
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = proxy_info_.auto_config_url.c_str();
    discover = true;
  }

  ScopedWinHttpProxyInfo result;
  if (discover) {
    const std::wstring url_text = base::Utf8ToWide(url.GetSpec());
    WINHTTP_PROXY_INFO info = {};
    BOOL ok = ::WinHttpGetProxyForUrl(session_handle, url_text.c_str(),
                                      &options, &info);
    // Retried once with automatic logon, and only when the PAC or WPAD server asked for
    // credentials; any other failure, or a second failure, yields no proxy.
    if (!ok && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
      options.fAutoLogonIfChallenged = TRUE;
      ok = ::WinHttpGetProxyForUrl(session_handle, url_text.c_str(), &options,
                                   &info);
    }
    if (!ok) {
      VLOG(1) << "Failed to auto-detect proxy info.";
      return std::nullopt;
    }
    // From here result owns the texts WinHTTP returned and frees them with GlobalFree.
    result.Take(info.dwAccessType, info.lpszProxy, info.lpszProxyBypass);
  } else {
    // Without discovery the fixed list is offered as a named proxy. An empty text or a failed
    // allocation leaves a null, and a null proxy makes result invalid below, which also frees any
    // bypass copy.
    result.Take(WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                proxy_info_.proxy.empty()
                    ? nullptr
                    : AllocGlobalWideString(proxy_info_.proxy),
                proxy_info_.proxy_bypass.empty()
                    ? nullptr
                    : AllocGlobalWideString(proxy_info_.proxy_bypass));
  }
  // A "direct" answer, or no fixed proxy: the session's settings apply.
  if (!result.IsValid()) return std::nullopt;
  return result;
}

AutoProxyConfiguration::AutoProxyConfiguration()
    : ProxyConfiguration(ProxyInfo()) {}

AutoProxyConfiguration::~AutoProxyConfiguration() = default;

DWORD AutoProxyConfiguration::GetAccessType() const {
  return WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
}

std::optional<ScopedWinHttpProxyInfo> AutoProxyConfiguration::DoGetProxyForUrl(
    HINTERNET, const url::Url&) const {
  VLOG(1) << "Auto-proxy: winhttp uses the user settings for proxy.";
  return std::nullopt;
}

void SetProxyForRequest(HINTERNET request_handle,
                        std::optional<ScopedWinHttpProxyInfo> proxy_info) {
  // An empty optional, or one with no proxy text, leaves the request on the session's settings.
  if (!proxy_info || !proxy_info->IsValid()) return;
  if (VLOG_IS_ON(1)) {
    std::ostringstream text;
    FormatProxyInfo(text, proxy_info->get());
    VLOG(1) << "Setting proxy: " << text.str();
  }
  // A local copy of the struct is passed; the texts stay owned by proxy_info until this function
  // returns.
  WINHTTP_PROXY_INFO info = proxy_info->get();
  if (!::WinHttpSetOption(request_handle, WINHTTP_OPTION_PROXY, &info,
                          sizeof(info))) {
    const HRESULT hr = updater::HResultFromLastError();
    if (FAILED(hr)) {
      PLOG(ERROR) << "Failed to set WINHTTP_OPTION_PROXY: 0x" << std::hex
                  << static_cast<unsigned long>(hr);
    }
  }
}

wchar_t* AllocGlobalWideString(const std::wstring& text) {
  // Counts the terminating zero: "ab" needs (2 + 1) * 2 = 6 bytes, and the memcpy below copies the
  // terminator from c_str() as well.
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(::GlobalAlloc(GMEM_ZEROINIT, bytes));
  if (!copy) {
    PLOG(ERROR) << "GlobalAlloc failed to allocate " << bytes << " bytes";
    return nullptr;
  }
  std::memcpy(copy, text.c_str(), bytes);
  return copy;
}

void FormatProxyInfo(std::ostream& out, const WINHTTP_PROXY_INFO& info) {
  const char* name = "unknown";
  // The numbers are WinHTTP's default, no-proxy and named access types; any other value, such as
  // the automatic type 4, prints "unknown".
  switch (info.dwAccessType) {
    case 0:
      name = "default proxy";
      break;
    case 1:
      name = "no proxy";
      break;
    case 3:
      name = "named proxy";
      break;
  }
  auto text = [](const wchar_t* value) {
    return value ? base::WideToUtf8(value) : std::string("null");
  };
  out << "access type=" << name << ", proxy=" << text(info.lpszProxy)
      << ", bypass=" << text(info.lpszProxyBypass);
}

}  // namespace winhttp
