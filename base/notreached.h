#ifndef BASE_NOTREACHED_H_
#define BASE_NOTREACHED_H_

#include "base/check.h"

// Marks code that must never run; reaching it ends the process.
#define NOTREACHED() ::logging::CheckError(__FILE__, __LINE__, "false").stream()

#endif  // BASE_NOTREACHED_H_
