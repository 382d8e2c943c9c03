#ifndef NET_TEST_TEST_HTTPS_SERVER_H_
#define NET_TEST_TEST_HTTPS_SERVER_H_

// HTTPS for tests: a certificate authority made at test time, its root
// trusted in the test prefix's own store only while a test needs it, and a
// TLS server on 127.0.0.1 that answers each path with a canned response.
//
// The TLS server is the host's `openssl s_server` in its -HTTP mode,
// started through Wine's "start /unix" (the project's crypto library is
// built without TLS). It ends after a fixed number of connections, after
// 120 seconds, or when Stop runs.
//
// What Wine's WinHTTP accepts: the root must be in the machine's "Root"
// store of the prefix before the process verifies its first certificate
// (the chain engine reads the store once per process); the host name is
// matched against the DNS names of the certificate only, so a certificate
// for 127.0.0.1 names it as a DNS name too.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/files/file_path.h"

namespace net::test {

struct TestCertificates {
  // The authority's root, DER.
  std::string ca_der;
  // An RSA key and a certificate for 127.0.0.1 (as an IP address and as a
  // DNS name) and "localhost" that the root issued, PEM.
  std::string server_cert_pem;
  std::string server_key_pem;
};

// Fresh keys on every call; none when the crypto library fails.
std::optional<TestCertificates> MakeTestCertificates();

// Adds a root to the machine's root store of this Wine prefix (the
// prefix's registry: nothing outside the prefix trusts it) and removes it
// again on destruction.
class ScopedTrustedRoot {
 public:
  explicit ScopedTrustedRoot(const std::string& ca_der);
  ScopedTrustedRoot(const ScopedTrustedRoot&) = delete;
  ScopedTrustedRoot& operator=(const ScopedTrustedRoot&) = delete;
  ~ScopedTrustedRoot();

  bool is_trusted() const { return trusted_; }

 private:
  std::string ca_der_;
  bool trusted_ = false;
};

class TestHttpsServer {
 public:
  TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;
  ~TestHttpsServer();

  // `responses` maps a path without its leading "/" (letters, digits, "."
  // and "_" only) to the complete HTTP response sent for it. Waits until
  // the server accepts connections.
  bool Start(const TestCertificates& certificates,
             const std::map<std::string, std::string>& responses,
             int max_connections);
  void Stop();

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>/<path>".
  std::string GetUrl(const std::string& path) const;

 private:
  base::FilePath folder_;
  uint16_t port_ = 0;
  std::optional<int> pid_;
};

}  // namespace net::test

#endif  // NET_TEST_TEST_HTTPS_SERVER_H_
