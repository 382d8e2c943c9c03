#ifndef COMPONENTS_ZUCC_CRC32_H_
#define COMPONENTS_ZUCC_CRC32_H_

#include <cstdint>

#include "components/zucc/byte_view.h"

namespace zucc {

// The standard CRC-32 (reflected polynomial 0xEDB88320, initial value and
// final XOR 0xFFFFFFFF); no bytes give 0. Thread-safe.
uint32_t CalculateCrc32(ByteView bytes);

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_CRC32_H_
