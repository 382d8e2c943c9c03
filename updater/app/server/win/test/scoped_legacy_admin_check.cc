/*
 * LegacyAdminCheck() runs the function a test stored, or CheckCOMCallerAdmin() while none is
 * stored; the pointer is loaded once per call, so the null test and the call use the same value.
 */
#include "updater/app/server/win/test/scoped_legacy_admin_check.h"

#include <atomic>

#include "updater/app/server/win/com_arguments.h"
#include "updater/app/server/win/legacy_update3web.h"

namespace updater {
namespace {

std::atomic<HRESULT (*)()> g_check{nullptr};

}  // namespace

HRESULT LegacyAdminCheck() {
  HRESULT (*check)() = g_check.load();
  return check ? check() : CheckCOMCallerAdmin();
}

void SetLegacyAdminCheckForTesting(HRESULT (*check)()) { g_check = check; }

}  // namespace updater
