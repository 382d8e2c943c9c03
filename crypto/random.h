#ifndef CRYPTO_RANDOM_H_
#define CRYPTO_RANDOM_H_

#include <cstdint>
#include <span>

namespace crypto {

// Fills `output` from the system generator; stops the process when the
// generator fails.
void FillRandomBytes(std::span<uint8_t> output);

}  // namespace crypto

#endif  // CRYPTO_RANDOM_H_
