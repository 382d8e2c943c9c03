// Alone in its file so that a test program can supply its own calls at link
// time (see install_service_work_item.h).

#include "installer/util/install_service_work_item.h"

namespace installer {

ScmCalls& GetScmCalls() {
  static ScmCalls* const calls = new ScmCalls();
  return *calls;
}

}  // namespace installer
