#ifndef BASE_RANDOM_BYTES_H_
#define BASE_RANDOM_BYTES_H_

// The system's cryptographic random generator.
//
// RandomBytes fills the span from ProcessPrng of bcryptprimitives.dll,
// looked up once per process. It cannot fail softly: a missing library or
// function, or a failed call, ends the process. Safe on any thread.

#include <stdint.h>

#include <span>

namespace base {

void RandomBytes(std::span<uint8_t> output);

}  // namespace base

#endif  // BASE_RANDOM_BYTES_H_
