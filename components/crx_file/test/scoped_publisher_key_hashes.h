#ifndef COMPONENTS_CRX_FILE_TEST_SCOPED_PUBLISHER_KEY_HASHES_H_
#define COMPONENTS_CRX_FILE_TEST_SCOPED_PUBLISHER_KEY_HASHES_H_

// The test programs' `GetPublisherKeyHashes()`: the built-in hashes unless
// a `ScopedPublisherKeyHashesForTesting` lives. Shipped programs link the
// built-in ones alone.

#include "components/crx_file/crx_verifier.h"

namespace crx_file {

// Replaces the publisher key hashes while it lives; scopes nest. Not
// thread-safe.
class ScopedPublisherKeyHashesForTesting {
 public:
  explicit ScopedPublisherKeyHashesForTesting(const PublisherKeyHashes& hashes);
  ScopedPublisherKeyHashesForTesting(
      const ScopedPublisherKeyHashesForTesting&) = delete;
  ScopedPublisherKeyHashesForTesting& operator=(
      const ScopedPublisherKeyHashesForTesting&) = delete;
  ~ScopedPublisherKeyHashesForTesting();

 private:
  PublisherKeyHashes hashes_;
  const PublisherKeyHashes* previous_;
};

}  // namespace crx_file

#endif  // COMPONENTS_CRX_FILE_TEST_SCOPED_PUBLISHER_KEY_HASHES_H_
