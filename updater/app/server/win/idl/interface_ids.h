#ifndef UPDATER_APP_SERVER_WIN_IDL_INTERFACE_IDS_H_
#define UPDATER_APP_SERVER_WIN_IDL_INTERFACE_IDS_H_

// Which ids of an interface a server answers, and where its description
// lies.
//
// - `IidPair`, `IidMap`: for a class of several interfaces, the map from the
//   ids of the process's scope to the neutral ids, built once and read-only.
// - `TypeLibIndexForInterface`: the index ("1" to "6") of the type-library
//   resource of the program that describes an interface id; the neutral ids
//   of the dispatch interfaces follow the process's scope.
// - `InterfaceIdsOfScope`: the ids a process of one scope can serve.

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/util/updater_scope.h"

namespace updater {

// A scope id and the neutral id it stands for.
struct IidPair {
  IID scope_iid;
  IID neutral_iid;
};

// The pairs of the process's scope, chosen at construction: `system` when
// the process runs with the system scope, else `user`.
class IidMap {
 public:
  IidMap(std::span<const IidPair> user, std::span<const IidPair> system);
  IidMap(const IidMap&) = delete;
  IidMap& operator=(const IidMap&) = delete;
  ~IidMap();

  // The neutral id that `iid` stands for, or `iid` itself.
  const IID& Map(const IID& iid) const;

 private:
  // Ordered by scope id.
  std::vector<IidPair> pairs_;
};

// The index text for `iid` in a process of `scope`; none for an id that no
// type library of the program describes.
std::optional<std::wstring> FindTypeLibIndex(const IID& iid,
                                             UpdaterScope scope);

// The same for the running process. Callers pass only ids that a library
// describes: any other stops the process.
std::wstring TypeLibIndexForInterface(const IID& iid);

// Every id that a type library of the program describes for a process of
// `scope`: the scope's own and the neutral ones.
std::vector<IID> InterfaceIdsOfScope(UpdaterScope scope);

}  // namespace updater

#endif  // UPDATER_APP_SERVER_WIN_IDL_INTERFACE_IDS_H_
