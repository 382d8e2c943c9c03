// Alone in its file so that a test program can supply its own registration
// at link time (see com_registration.h).

#include "updater/win/setup/com_registration.h"

namespace updater {

void AddComRegistration(UpdaterScope scope, const base::FilePath& program,
                        bool is_internal, installer::WorkItemList& list) {
  if (scope == UpdaterScope::kSystem) {
    AddComServiceWorkItems(program, is_internal, list);
  } else {
    AddComServerWorkItems(program, is_internal, list);
  }
}

}  // namespace updater
