// Wine's type-library marshaller refuses the wide-string arguments of
// IUpdater and IUpdater2, so the test-only program carries their texts
// through the test proxy/stub DLLs instead: at start it registers their
// classes and has every interface registration it writes (install, repair,
// take-over) name them for those interfaces. The shipped program keeps the
// type-library marshaller.

#include <algorithm>
#include <string>

#include "base/utf_string_conversions.h"
#include "updater/app/server/win/idl/test/proxy_stub_registration.h"
#include "updater/util/updater_scope.h"
#include "updater/win/setup/test/scoped_proxy_stub_class.h"

namespace updater {
namespace {

std::wstring BuildTreePath(const char* path) {
  std::wstring wide = base::Utf8ToWide(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  return wide;
}

[[maybe_unused]] const bool kProxyStubsSet = [] {
  test::RegisterTextProxyStubServer(UpdaterScope::kUser,
                                    BuildTreePath(USER_PROXY_STUB_DLL));
  test::RegisterTextProxyStubServer(UpdaterScope::kSystem,
                                    BuildTreePath(SYSTEM_PROXY_STUB_DLL));
  SetProxyStubClassForTesting(&test::TextProxyStubClass);
  return true;
}();

}  // namespace
}  // namespace updater
