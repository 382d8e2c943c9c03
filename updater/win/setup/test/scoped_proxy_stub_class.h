#ifndef UPDATER_WIN_SETUP_TEST_SCOPED_PROXY_STUB_CLASS_H_
#define UPDATER_WIN_SETUP_TEST_SCOPED_PROXY_STUB_CLASS_H_

// The test programs' `ProxyStubClassFor()`: the type-library marshaler for
// every interface until a test chooses others. Shipped programs link the
// marshaler alone.

#include <windows.h>

#include <string>

namespace updater {

// Chooses the proxy/stub class (as "{...}") that every later interface
// registration names for `iid`, or an empty text for the marshaler. Null
// restores the marshaler for all.
using ProxyStubClassForTesting = std::wstring (*)(const IID& iid);
void SetProxyStubClassForTesting(ProxyStubClassForTesting chooser);

}  // namespace updater

#endif  // UPDATER_WIN_SETUP_TEST_SCOPED_PROXY_STUB_CLASS_H_
