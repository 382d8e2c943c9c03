/*
 * Implements the move-only WinHTTP handle holder and opens the asynchronous session, turning empty
 * proxy texts into WinHTTP's no-name constants.
 */
#include "components/winhttp/scoped_hinternet.h"

#include <utility>

#include "base/check.h"
#include "base/logging.h"

namespace winhttp {

ScopedHInternet::ScopedHInternet(ScopedHInternet&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

// A self-move does nothing. Otherwise the held handle is closed and the other's is taken, leaving
// other empty.
ScopedHInternet& ScopedHInternet::operator=(ScopedHInternet&& other) noexcept {
  if (this != &other) reset(std::exchange(other.handle_, nullptr));
  return *this;
}

ScopedHInternet::~ScopedHInternet() { reset(); }

void ScopedHInternet::reset(HINTERNET handle) {
  CHECK(handle == nullptr || handle != handle_);
  // The new handle is stored before the old one is closed, so the holder never points at a closed
  // handle.
  if (HINTERNET old = std::exchange(handle_, handle)) ::WinHttpCloseHandle(old);
}

ScopedHInternet CreateSessionHandle(const wchar_t* user_agent,
                                    DWORD access_type,
                                    const std::wstring& proxy,
                                    const std::wstring& proxy_bypass) {
  ScopedHInternet session(::WinHttpOpen(
      user_agent, access_type,
      proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
      proxy_bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : proxy_bypass.c_str(),
      WINHTTP_FLAG_ASYNC));
  if (!session) return session;
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_ALL;
  // A session that rejects automatic decompression is still returned and used.
  if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION,
                          &decompression, sizeof(decompression))) {
    VLOG(1) << "Failed to configure WINHTTP_DECOMPRESSION_FLAG_ALL";
  }
  return session;
}

}  // namespace winhttp
