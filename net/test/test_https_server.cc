/*
 * Provides HTTPS for tests: OpenSSL builds a root authority and a server certificate, the Windows
 * certificate API trusts the root in the prefix's machine store, and the host's openssl s_server
 * serves canned responses. `MakeTestCertificates` comes first, and its DER root feeds
 * `ScopedTrustedRoot` while its PEM key and certificate feed `TestHttpsServer::Start`. `Start`
 * writes one file per response, plus the key, certificate and a shell script, into a fresh
 * temporary folder. It launches the script through Wine's "start /unix" and polls the port until
 * the server answers. `Stop` kills the recorded process and deletes the folder.
 */
#include "net/test/test_https_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <wincrypt.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_operations.h"

namespace net::test {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using ScopedKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using ScopedX509 = std::unique_ptr<X509, X509Free>;

// The context carries issuer and subject because "keyid" reads the issuer's subject key identifier
// and "hash" hashes the subject's key. No configuration database is used. The extension is
// appended (position -1) and then freed here, since X509_add_ext stores its own copy.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, valid from an hour ago for a
// day; self-issued when `issuer` is null.
ScopedX509 MakeCertificate(EVP_PKEY* key, const char* common_name, long serial,
                           X509* issuer, EVP_PKEY* issuer_key) {
  // Version value 2 is X.509 v3, which extensions require. Validity runs from 3600 s before
  // signing to 86400 s after it.
  ScopedX509 cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), 2) ||
      !ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) ||
      !X509_set_pubkey(cert.get(), key)) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>("Norv Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate names itself as issuer and is signed with its own key, which
  // makes it a root.
  X509* signer = issuer ? issuer : cert.get();
  if (!X509_set_issuer_name(cert.get(), X509_get_subject_name(signer))) {
    return nullptr;
  }
  // The leaf gets CA:FALSE, server-auth usage, loopback names in the subject alternative name and
  // an authority key identifier. The root gets CA:TRUE, certificate-signing usage and a subject
  // key identifier for leaves to point at. Any failure yields null.
  const bool extensions_added =
      issuer ? AddExtension(cert.get(), signer, NID_basic_constraints,
                            "critical,CA:FALSE") &&
                   AddExtension(cert.get(), signer, NID_key_usage,
                                "critical,digitalSignature") &&
                   AddExtension(cert.get(), signer, NID_ext_key_usage,
                                "serverAuth") &&
                   AddExtension(cert.get(), signer, NID_subject_alt_name,
                                "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost") &&
                   AddExtension(cert.get(), signer,
                                NID_authority_key_identifier, "keyid")
             : AddExtension(cert.get(), signer, NID_basic_constraints,
                            "critical,CA:TRUE") &&
                   AddExtension(cert.get(), signer, NID_key_usage,
                                "critical,keyCertSign,cRLSign") &&
                   AddExtension(cert.get(), signer, NID_subject_key_identifier,
                                "hash");
  if (!extensions_added) return nullptr;
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) {
    return nullptr;
  }
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the string is built from the returned size.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> ToUnixPath(const std::wstring& path) {
  using Function = char*(CDECL*)(const wchar_t*);
  // Looks up Wine's path converter at run time. Without it, for example outside Wine, the result
  // is nullopt. The returned buffer lives on the process heap and is freed there after being
  // copied.
  const auto function =
      reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(
          ::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!function) return std::nullopt;
  char* unix_path = function(path.c_str());
  if (!unix_path) return std::nullopt;
  std::string result(unix_path);
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return result;
}

bool WriteFileText(const std::wstring& path, const std::string& text) {
  // CREATE_ALWAYS truncates an existing file. Success requires every byte to be written.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written,
                  nullptr) &&
      written == text.size();
  ::CloseHandle(file);
  return ok;
}

// Runs a host program through Wine's "start /unix"; waits when asked.
bool StartUnix(const std::string& arguments, bool wait) {
  // Builds "start.exe [/wait ] /unix <arguments>". Each char is widened on its own, so only ASCII
  // arguments convert faithfully. The buffer is passed through data() because CreateProcessW may
  // write to the command line.
  std::wstring command_line = L"start.exe ";
  if (wait) command_line += L"/wait ";
  command_line += L"/unix ";
  command_line += std::wstring(arguments.begin(), arguments.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
    return false;
  }
  ::WaitForSingleObject(process.hProcess, 30 * 1000);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

// Binding port 0 makes the system assign a port, which is read back and released. The result is 0
// when bind or getsockname fails.
uint16_t PickFreePort() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  uint16_t port = 0;
  if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
          0 &&
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) ==
          0) {
    port = ntohs(address.sin_port);
  }
  ::closesocket(probe);
  return port;
}

bool CanConnect(uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected =
      ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::closesocket(s);
  return connected;
}

}  // namespace

std::optional<TestCertificates> MakeTestCertificates() {
  // Fresh 2048-bit RSA keys on every call. The root gets serial 1 and signs the server
  // certificate, which gets serial 2.
  ScopedKey ca_key(EVP_RSA_gen(2048));
  ScopedKey server_key(EVP_RSA_gen(2048));
  if (!ca_key || !server_key) return std::nullopt;
  ScopedX509 ca =
      MakeCertificate(ca_key.get(), "Norv Test Root", 1, nullptr, nullptr);
  if (!ca) return std::nullopt;
  ScopedX509 server =
      MakeCertificate(server_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get());
  if (!server) return std::nullopt;

  TestCertificates certificates;
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free once copied.
  const int der_size = i2d_X509(ca.get(), &der);
  if (der_size <= 0) return std::nullopt;
  certificates.ca_der.assign(reinterpret_cast<char*>(der), der_size);
  OPENSSL_free(der);

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  // The private key is written unencrypted (no cipher), so s_server can load it without a
  // passphrase.
  if (!PEM_write_bio_X509(cert_bio.get(), server.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), server_key.get(), nullptr,
                                nullptr, 0, nullptr, nullptr)) {
    return std::nullopt;
  }
  certificates.server_cert_pem = BioText(cert_bio.get());
  certificates.server_key_pem = BioText(key_bio.get());
  return certificates;
}

ScopedTrustedRoot::ScopedTrustedRoot(const std::string& ca_der)
    : ca_der_(ca_der) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return;
  // REPLACE_EXISTING lets a root that is already present count as added. `trusted_` records
  // success so the destructor removes only what this object added.
  trusted_ = ::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(ca_der_.data()),
      static_cast<DWORD>(ca_der_.size()), CERT_STORE_ADD_REPLACE_EXISTING,
      nullptr);
  ::CertCloseStore(store, 0);
}

ScopedTrustedRoot::~ScopedTrustedRoot() {
  if (!trusted_) return;
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return;
  PCCERT_CONTEXT context = ::CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(ca_der_.data()),
      static_cast<DWORD>(ca_der_.size()));
  if (context) {
    // CERT_FIND_EXISTING matches the store entry with the same encoded certificate as `ca_der_`.
    PCCERT_CONTEXT found = ::CertFindCertificateInStore(
        store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, context, nullptr);
    // Deleting frees `found`.
    if (found) ::CertDeleteCertificateFromStore(found);
    ::CertFreeCertificateContext(context);
  }
  ::CertCloseStore(store, 0);
}

TestHttpsServer::TestHttpsServer() = default;

TestHttpsServer::~TestHttpsServer() { Stop(); }

bool TestHttpsServer::Start(const TestCertificates& certificates,
                            const std::map<std::string, std::string>& responses,
                            int max_connections) {
  wchar_t temp[MAX_PATH];
  if (!::GetTempPathW(MAX_PATH, temp)) return false;
  // The process id and tick count make the folder name distinct across processes and across calls.
  folder_ = base::FilePath(temp).AppendComponent(
      L"https_server_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
      std::to_wstring(::GetTickCount64()));
  if (!::CreateDirectoryW(folder_.value().c_str(), nullptr)) return false;
  const std::optional<std::string> unix_folder = ToUnixPath(folder_.value());
  if (!unix_folder) return false;

  for (const auto& [path, response] : responses) {
    for (char c : path) {
      // Only letters, digits, '.' and '_' are allowed, so a path can hold no separator and each
      // response file stays inside the folder that s_server serves from.
      if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') {
        return false;
      }
    }
    if (!WriteFileText(folder_.AppendUtf8(path).value(), response)) {
      return false;
    }
  }
  port_ = PickFreePort();
  if (!port_ ||
      !WriteFileText(folder_.AppendComponent(L"server.pem").value(),
                     certificates.server_cert_pem) ||
      !WriteFileText(folder_.AppendComponent(L"server.key").value(),
                     certificates.server_key_pem)) {
    return false;
  }
  // The pid is that of `timeout`, which hands a TERM on to the server.
  const std::string script =
      "cd \"$(dirname \"$0\")\" || exit 1\n"
      "echo $$ > server.pid\n"
      "exec /usr/bin/timeout 120 /usr/bin/openssl s_server -quiet -HTTP"
      " -accept 127.0.0.1:" +
      std::to_string(port_) +
      " -tls1_2 -cert server.pem -key server.key -naccept " +
      std::to_string(max_connections) + " >server.log 2>&1 </dev/null\n";
  if (!WriteFileText(folder_.AppendComponent(L"serve.sh").value(), script)) {
    return false;
  }
  if (!StartUnix("/bin/sh " + *unix_folder + "/serve.sh", /*wait=*/false)) {
    return false;
  }
  // Polls 200 times at 50 ms, about 10 s, for the listener to appear.
  for (int i = 0; i < 200; ++i) {
    if (CanConnect(port_)) {
      // The probe took one of the connections.
      HANDLE file = ::CreateFileW(
          folder_.AppendComponent(L"server.pid").value().c_str(), GENERIC_READ,
          FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        char text[32] = {};
        DWORD read = 0;
        ::ReadFile(file, text, sizeof(text) - 1, &read, nullptr);
        ::CloseHandle(file);
        // A missing or unreadable pid file leaves `pid_` unset, so `Stop` has no process to kill.
        pid_ = atoi(text);
      }
      return true;
    }
    ::Sleep(50);
  }
  return false;
}

void TestHttpsServer::Stop() {
  if (pid_ && *pid_ > 0) {
    // Waiting for kill to finish ends the server before its folder is deleted.
    StartUnix("/bin/kill " + std::to_string(*pid_), /*wait=*/true);
  }
  pid_.reset();
  // Clearing `folder_` and `pid_` makes a second `Stop`, such as the destructor's, do nothing.
  if (!folder_.empty()) base::DeletePathRecursively(folder_);
  folder_ = base::FilePath();
}

std::string TestHttpsServer::GetUrl(const std::string& path) const {
  // `path` is expected without a leading "/", matching the keys given to `Start`.
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace net::test
