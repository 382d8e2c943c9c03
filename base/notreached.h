#ifndef BASE_NOTREACHED_H_
#define BASE_NOTREACHED_H_

#include "base/check.h"

// Marks code that must never run; reaching it ends the process with
// "Check failed: false. ".
#define NOTREACHED()                                                 \
  ::logging::NoreturnCheckError(                                     \
      ::logging::CheckError::NotReachedWithMilestone(-1, FROM_HERE)) \
      .Stream()

// Code that should never run but is not yet known to be unreachable: an
// ERROR line "NOTREACHED hit. " and a throttled dump; the process goes on.
#define DUMP_WILL_BE_NOTREACHED() \
  ::logging::CheckError::NotReachedHit(FROM_HERE).Stream()

#endif  // BASE_NOTREACHED_H_
