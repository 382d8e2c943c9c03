#ifndef COMPONENTS_WINHTTP_SCOPED_HINTERNET_H_
#define COMPONENTS_WINHTTP_SCOPED_HINTERNET_H_

// Holders of WinHTTP handles and the opening of the asynchronous session
// that every fetcher of a factory shares.

#include <windows.h>
#include <winhttp.h>

#include <string>

#include "base/atomic_ref_count.h"

namespace winhttp {

// Owns one WinHTTP handle (session, connect or request) and closes it when
// reset or destroyed. Resetting to the handle already held stops the
// process.
class ScopedHInternet {
 public:
  ScopedHInternet() = default;
  explicit ScopedHInternet(HINTERNET handle) : handle_(handle) {}
  ScopedHInternet(ScopedHInternet&& other) noexcept;
  ScopedHInternet& operator=(ScopedHInternet&& other) noexcept;
  ScopedHInternet(const ScopedHInternet&) = delete;
  ScopedHInternet& operator=(const ScopedHInternet&) = delete;
  ~ScopedHInternet();

  HINTERNET get() const { return handle_; }
  bool is_valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return is_valid(); }
  void reset(HINTERNET handle = nullptr);

 private:
  HINTERNET handle_ = nullptr;
};

// A session handle shared by reference between the factory and the
// fetchers it made; closed when the last reference goes, on any thread.
class SharedHInternet {
 public:
  explicit SharedHInternet(ScopedHInternet handle)
      : handle_(std::move(handle)) {}
  SharedHInternet(const SharedHInternet&) = delete;
  SharedHInternet& operator=(const SharedHInternet&) = delete;

  HINTERNET get() const { return handle_.get(); }

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 private:
  ~SharedHInternet() = default;

  ScopedHInternet handle_;
  mutable base::AtomicRefCount ref_count_;
};

// Opens an asynchronous session that decodes gzip and deflate responses
// itself; empty when WinHttpOpen failed. Empty proxy or bypass texts are
// passed as none. WinHTTP's default time-outs and redirect policy stay.
ScopedHInternet CreateSessionHandle(const wchar_t* user_agent,
                                    DWORD access_type,
                                    const std::wstring& proxy,
                                    const std::wstring& proxy_bypass);

}  // namespace winhttp

#endif  // COMPONENTS_WINHTTP_SCOPED_HINTERNET_H_
