#ifndef COMPONENTS_WINHTTP_SCOPED_WINTTP_PROXY_INFO_H_
#define COMPONENTS_WINHTTP_SCOPED_WINTTP_PROXY_INFO_H_

#include <windows.h>
#include <winhttp.h>

#include <utility>

namespace winhttp {

// Owns a WINHTTP_PROXY_INFO whose texts come from GlobalAlloc and are freed
// with GlobalFree. "Present" means it names a proxy.
class ScopedWinHttpProxyInfo {
 public:
  ScopedWinHttpProxyInfo() = default;
  ScopedWinHttpProxyInfo(ScopedWinHttpProxyInfo&& other) noexcept
      : info_(std::exchange(other.info_, {})) {}
  ScopedWinHttpProxyInfo& operator=(ScopedWinHttpProxyInfo&& other) noexcept {
    if (this != &other) {
      Free();
      info_ = std::exchange(other.info_, {});
    }
    return *this;
  }
  ScopedWinHttpProxyInfo(const ScopedWinHttpProxyInfo&) = delete;
  ScopedWinHttpProxyInfo& operator=(const ScopedWinHttpProxyInfo&) = delete;
  ~ScopedWinHttpProxyInfo() { Free(); }

  bool IsValid() const { return info_.lpszProxy != nullptr; }
  WINHTTP_PROXY_INFO* receive() { return &info_; }
  const WINHTTP_PROXY_INFO& get() const { return info_; }

  // Takes ownership of the texts; the access type is copied.
  void Take(DWORD access_type, wchar_t* proxy, wchar_t* bypass) {
    Free();
    info_.dwAccessType = access_type;
    info_.lpszProxy = proxy;
    info_.lpszProxyBypass = bypass;
  }

 private:
  void Free() {
    if (info_.lpszProxy) ::GlobalFree(info_.lpszProxy);
    if (info_.lpszProxyBypass) ::GlobalFree(info_.lpszProxyBypass);
    info_ = {};
  }

  WINHTTP_PROXY_INFO info_ = {};
};

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_SCOPED_WINTTP_PROXY_INFO_H_
