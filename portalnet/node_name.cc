/*
 * Formats a node name as 32 lowercase hex digits, the high half first and each half zero-padded to
 * 16.
 */
#include <cstdio>

#include "portalnet/link_types.h"

namespace portalnet {

std::string NodeName::ToString() const {
  char text[33];
  std::snprintf(text, sizeof(text), "%016llx%016llx",
                static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return text;
}

}  // namespace portalnet
