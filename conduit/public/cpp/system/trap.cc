/*
 * A zero `*slot` counts as empty; the old trap is closed only once the new one exists, so the slot
 * never holds a closed handle.
 */
#include "conduit/public/cpp/system/trap.h"

namespace conduit {

SystemResult CreateTrapForHandler(SystemTrapEventHandler handler,
                                  SystemHandle* slot) {
  SystemHandle trap = 0;
  const SystemResult result = CreateTrap(handler, nullptr, &trap);
  if (result != kSystemResultOk) return result;
  if (*slot != 0) CloseConduitHandle(*slot);
  *slot = trap;
  return kSystemResultOk;
}

}  // namespace conduit
