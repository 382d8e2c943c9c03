#ifndef PUFFDIFF_SRC_COMMON_H_
#define PUFFDIFF_SRC_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/logging.h"

namespace puffdiff {

// Delivers the next `count` bytes of some source into `buffer`, in order;
// false when the source has fewer than `count` bytes left.
using ReadFn = std::function<bool(uint8_t* buffer, size_t count)>;

}  // namespace puffdiff

// Deflate data and patches are outside input: a failed check is a value, and
// the check's text is a verbose line for whoever raises these files' level.
#define PUFFDIFF_TEST_AND_RETURN_FALSE(condition) \
  do {                                            \
    if (!(condition)) {                           \
      VLOG(1) << #condition " failed.";           \
      return false;                               \
    }                                             \
  } while (0)

#define PUFFDIFF_TEST_AND_RETURN_VALUE(condition, value) \
  do {                                                   \
    if (!(condition)) {                                  \
      VLOG(1) << #condition " failed.";                  \
      return (value);                                    \
    }                                                    \
  } while (0)

#endif  // PUFFDIFF_SRC_COMMON_H_
