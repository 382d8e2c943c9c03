#ifndef COMPONENTS_UPDATE_CLIENT_TEST_SCOPED_CUP_KEY_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_SCOPED_CUP_KEY_H_

// The test programs' `GetCupKey()`: the built-in key unless a
// `ScopedCupKeyForTesting` lives. Shipped programs link the built-in one
// alone.

#include "components/update_client/cup_ecdsa.h"

namespace update_client {

// Replaces the built-in key while it lives (tests sign with a key pair
// they make); one at a time, on the test's main thread.
class ScopedCupKeyForTesting {
 public:
  explicit ScopedCupKeyForTesting(CupKey key);
  ScopedCupKeyForTesting(const ScopedCupKeyForTesting&) = delete;
  ScopedCupKeyForTesting& operator=(const ScopedCupKeyForTesting&) = delete;
  ~ScopedCupKeyForTesting();
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_SCOPED_CUP_KEY_H_
