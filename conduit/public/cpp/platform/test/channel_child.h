#ifndef CONDUIT_PUBLIC_CPP_PLATFORM_TEST_CHANNEL_CHILD_H_
#define CONDUIT_PUBLIC_CPP_PLATFORM_TEST_CHANNEL_CHILD_H_

// Test helpers: a test of the running test binary started in a child
// process that inherits the remote end of a platform channel, the way a
// launcher passes it.

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/process/process.h"
#include "conduit/public/cpp/platform/platform_channel.h"

namespace conduit::test {

// Starts `test_name` in a child with the channel's remote end on its
// command line, then drops this process's copy of that end.
base::Process LaunchChildWithChannel(const char* test_name,
                                     PlatformChannel& channel);

// In such a child: the end its parent passed.
PlatformChannelEndpoint RecoverChildEndpoint();

// The child's exit code, or 0xFFFFFFFF when it is not done within a minute
// (it is then ended).
uint32_t WaitForChild(const base::Process& child);

bool IsInheritable(HANDLE handle);

// Blocking byte transfer on an overlapped pipe end; false on failure.
bool WriteAll(HANDLE pipe, const std::string& bytes);
bool ReadExactly(HANDLE pipe, size_t count, std::string* bytes);

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_PLATFORM_TEST_CHANNEL_CHILD_H_
