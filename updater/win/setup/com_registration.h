#ifndef UPDATER_WIN_SETUP_COM_REGISTRATION_H_
#define UPDATER_WIN_SETUP_COM_REGISTRATION_H_

// The registry entries through which COM reaches the updater's server:
// - interfaces: an `Interface` key naming the type-library marshaler and a
//   `TypeLib` key, named by the interface's own id, pointing at the type
//   library resource of `updater.exe` that describes it;
// - classes: in user scope a `LocalServer32` command line, in system scope
//   a Windows service (through `InstallServiceWorkItem`) with the class and
//   AppID keys that route activation to it; and the two legacy ProgIDs.
// The Add* operations only add work items to a caller's list, so that the
// registration rolls back with it. A scope other than user or system is a
// broken invariant throughout.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "installer/util/work_item_list.h"
#include "updater/util/updater_scope.h"

namespace updater {

// An interface id and the interface's name.
using ComInterface = std::pair<IID, std::wstring>;

// The scope's internal interfaces (2), and its public and legacy ones (19
// user or 23 system entries, then the 10 scope-neutral legacy entries).
std::vector<ComInterface> GetInternalInterfaces(UpdaterScope scope);
std::vector<ComInterface> GetPublicAndLegacyInterfaces(UpdaterScope scope);

// "Software\Classes\Interface\{IID}" and "Software\Classes\TypeLib\{IID}".
std::wstring GetComIidRegistryPath(const IID& iid);
std::wstring GetComTypeLibRegistryPath(const IID& iid);

// Adds the items that register one interface under `root`; the type
// library is resource number N of `typelib_path`, as the root's scope
// numbers the libraries.
void AddInstallComInterfaceWorkItems(HKEY root,
                                     const base::FilePath& typelib_path,
                                     const IID& iid, const std::wstring& name,
                                     installer::WorkItemList& list);

// Registers the internal or the public-and-legacy interfaces of the scope
// for the `updater.exe` of its versioned install folder. What was written
// stays when a step fails; calling again rewrites every value.
bool InstallComInterfaces(UpdaterScope scope, bool is_internal);

// Whether every interface key of the chosen list exists in both registry
// views; logs every missing one. Values are not read.
bool AreComInterfacesPresent(UpdaterScope scope, bool is_internal);

// The type-library marshaler's class.
inline constexpr wchar_t kTypeLibMarshaler[] =
    L"{00020424-0000-0000-C000-000000000046}";
// The proxy/stub class (as "{...}") that every interface registration names
// for `iid`: the type-library marshaler, from a file of its own
// (proxy_stub_class.cc) that the test-only program replaces at link time
// where the platform's marshaler cannot carry an interface's arguments.
std::wstring ProxyStubClassFor(const IID& iid);

// Deletes the per-user keys of the scope-neutral process launchers, which
// only system scope may own. True when every deletion succeeded.
bool DeleteLegacyEntriesPerUser();

// The classes of the internal kind, and of the public kind.
std::vector<CLSID> GetInternalClassIds(UpdaterScope scope);
std::vector<CLSID> GetPublicClassIds(UpdaterScope scope);
// "NorvUpdate.Update3WebUser" or "...Machine" for the two web classes;
// empty for every other.
std::wstring GetProgIdForClsid(const CLSID& clsid);

// "Software\Classes\CLSID\{CLSID}", "Software\Classes\<ProgID>" and
// "Software\Classes\AppID\{id}".
std::wstring GetComClsidRegistryPath(const CLSID& clsid);
std::wstring GetComProgIdRegistryPath(const std::wstring& progid);
std::wstring GetComAppIdRegistryPath(const GUID& appid);

// User scope: each class of the kind as a local server running
// `com_server_path` with "server" and its service, its ProgID, and the
// kind's interfaces. An empty path adds nothing (logged).
void AddComServerWorkItems(const base::FilePath& com_server_path,
                           bool is_internal, installer::WorkItemList& list);

// System scope, for an administrator only: the kind's Windows service of
// the running version serving its classes, their ProgIDs and the kind's
// interfaces. An empty path adds nothing (logged).
void AddComServiceWorkItems(const base::FilePath& com_service_path,
                            bool is_internal, installer::WorkItemList& list);

// The one of the two above that fits `scope`. Alone in its file, so that
// a test program can supply its own at link time.
void AddComRegistration(UpdaterScope scope, const base::FilePath& program,
                        bool is_internal, installer::WorkItemList& list);

// The per-class steps of the two above.
void AddComServerWorkItemsForClass(HKEY root, const CLSID& clsid,
                                   const base::FilePath& com_server_path,
                                   bool is_internal,
                                   installer::WorkItemList& list);
void AddComProgIdWorkItems(UpdaterScope scope, const CLSID& clsid,
                           installer::WorkItemList& list);

}  // namespace updater

#endif  // UPDATER_WIN_SETUP_COM_REGISTRATION_H_
