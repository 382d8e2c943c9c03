// Alone in its file so that a test program can supply its own hashes at
// link time (see crx_verifier.h).

#include "components/crx_file/crx_verifier.h"

namespace crx_file {

const PublisherKeyHashes& GetPublisherKeyHashes() {
  return BuiltInPublisherKeyHashes();
}

}  // namespace crx_file
