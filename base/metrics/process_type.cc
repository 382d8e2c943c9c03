/*
 * Holds the single process-wide process record and folds its integer type into metric values 0
 * through 12.
 */
#include "base/metrics/process_type.h"

#include "base/notreached.h"

namespace base {

CurrentProcessInfo& CurrentProcessInfo::Instance() {
  static CurrentProcessInfo* const info = new CurrentProcessInfo();
  return *info;
}

// 0..9 stay as they are, 11 gives 10 and 40 gives 12. 10, 12..39 and 41 give 11, so 25 gives 11,
// while 42 or -1 reaches NOTREACHED.
int32_t ProcessTypeForMetrics(const CurrentProcessInfo& info) {
  const int32_t type = info.type;
  if (type >= 0 && type <= 9) {
    return type;
  }
  if (type == 11) {
    return 10;
  }
  if (type == 40) {
    return 12;
  }
  if (type == 10 || (type >= 12 && type <= 39) || type == 41) {
    return 11;
  }
  NOTREACHED();
  return 0;
}

}  // namespace base
