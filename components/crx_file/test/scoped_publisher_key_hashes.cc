/*
 * Keeps the innermost live scope's hashes behind one global pointer: each scope saves the pointer
 * it found and restores it on destruction, so scopes must end in the reverse order of their
 * creation.
 */
#include "components/crx_file/test/scoped_publisher_key_hashes.h"

namespace crx_file {
namespace {

const PublisherKeyHashes* g_hashes = nullptr;

}  // namespace

const PublisherKeyHashes& GetPublisherKeyHashes() {
  return g_hashes ? *g_hashes : BuiltInPublisherKeyHashes();
}

ScopedPublisherKeyHashesForTesting::ScopedPublisherKeyHashesForTesting(
    const PublisherKeyHashes& hashes)
    : hashes_(hashes), previous_(g_hashes) {
  // Points at the scope's own copy, so the caller's argument need not outlive the constructor.
  g_hashes = &hashes_;
}

ScopedPublisherKeyHashesForTesting::~ScopedPublisherKeyHashesForTesting() {
  g_hashes = previous_;
}

}  // namespace crx_file
