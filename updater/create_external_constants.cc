// Alone in its file so that a test program can supply its own factory at
// link time (see external_constants.h).

#include "updater/external_constants.h"

namespace updater {

base::RefPtr<ExternalConstants> CreateExternalConstants() {
  return base::MakeRefCounted<DefaultExternalConstants>();
}

}  // namespace updater
