#ifndef CONDUIT_PUBLIC_CPP_SYSTEM_PLATFORM_HANDLE_H_
#define CONDUIT_PUBLIC_CPP_SYSTEM_PLATFORM_HANDLE_H_

// Moving operating-system handles into and out of the system, so that they
// can travel inside messages.

#include "conduit/public/cpp/platform/platform_handle.h"
#include "conduit/public/cpp/system/handle.h"

namespace conduit {

// A system handle that owns `handle`'s operating-system handle; invalid
// when `handle` holds no real handle or the system refuses it (the
// operating-system handle is then closed). `handle` is empty afterwards in
// every case.
ScopedHandle WrapPlatformHandle(PlatformHandle handle);

// The operating-system handle `handle` wraps; empty for an invalid handle
// or one that wraps nothing. `handle` is given up in every case.
PlatformHandle UnwrapPlatformHandle(ScopedHandle handle);

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_SYSTEM_PLATFORM_HANDLE_H_
