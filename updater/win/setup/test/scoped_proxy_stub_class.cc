#include "updater/win/setup/test/scoped_proxy_stub_class.h"

#include <atomic>

#include "updater/win/setup/com_registration.h"

namespace updater {
namespace {

// Set from a static initialiser in the test-only program, read from any
// thread afterwards.
std::atomic<ProxyStubClassForTesting> g_chooser{nullptr};

}  // namespace

std::wstring ProxyStubClassFor(const IID& iid) {
  if (ProxyStubClassForTesting chooser = g_chooser.load()) {
    std::wstring chosen = chooser(iid);
    if (!chosen.empty()) return chosen;
  }
  return kTypeLibMarshaler;
}

void SetProxyStubClassForTesting(ProxyStubClassForTesting chooser) {
  g_chooser = chooser;
}

}  // namespace updater
