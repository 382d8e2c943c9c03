/*
 * Enters the STA and balances it only when entry succeeded, S_FALSE included.
 */
#include "base/win/scoped_com_initializer.h"

#include <objbase.h>

namespace base::win {

ComInitializer::ComInitializer()
    : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}

ComInitializer::~ComInitializer() {
  if (Succeeded()) ::CoUninitialize();
}

}  // namespace base::win
