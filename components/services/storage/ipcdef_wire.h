#ifndef COMPONENTS_SERVICES_STORAGE_IPCDEF_WIRE_H_
#define COMPONENTS_SERVICES_STORAGE_IPCDEF_WIRE_H_

// The payload pieces the storage, unzip and patch message definitions were
// first written with, now the bindings' own.

#include "conduit/public/cpp/bindings/lib/wire_format.h"

namespace storage::ipcdef {
namespace wire = conduit::internal::wire;
}  // namespace storage::ipcdef

#endif  // COMPONENTS_SERVICES_STORAGE_IPCDEF_WIRE_H_
