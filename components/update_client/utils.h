#ifndef COMPONENTS_UPDATE_CLIENT_UTILS_H_
#define COMPONENTS_UPDATE_CLIENT_UTILS_H_

// Helpers the update engine shares with its callers.

#include <string>

namespace update_client {

// The machine's architecture as the engine reports it to servers: "arm64"
// on an ARM64 machine when this process is native or emulated x86 code,
// else the system's own name ("x86", "x86_64", "ia64", "arm64", or empty
// when unknown).
std::string GetReportedArchitecture();

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UTILS_H_
