/*
 * Forwards the output span to base::RandomBytes, which fills it.
 */
#include "crypto/random.h"

#include "base/rand_util.h"

namespace crypto {

void FillRandomBytes(std::span<uint8_t> output) { base::RandomBytes(output); }

}  // namespace crypto
