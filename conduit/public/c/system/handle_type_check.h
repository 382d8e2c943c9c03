#ifndef CONDUIT_PUBLIC_C_SYSTEM_HANDLE_TYPE_CHECK_H_
#define CONDUIT_PUBLIC_C_SYSTEM_HANDLE_TYPE_CHECK_H_

// The kinds of kernel object that may be handed to a process the message
// system does not trust: files, sections, object directories and shared
// graphics resources. The transport checks each handle, when its rules for
// the receiving process ask for it, just before duplicating it there.

#include <windows.h>

#include "base/feature_list.h"

namespace conduit {

// On by default; off lets every kind through.
extern const base::Feature kConduitHandleTypeProtections;

// Stops the process when `handle` is of any other kind (the kind's name is
// kept on the stack for the crash report). A handle whose kind cannot be
// queried passes: the duplication that follows will fail on it if it is
// not a handle at all.
void CheckHandleTypeIsTransferable(HANDLE handle);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_C_SYSTEM_HANDLE_TYPE_CHECK_H_
