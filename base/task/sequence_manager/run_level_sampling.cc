// Alone in its file so that a test program can sample every interval at
// link time (see run_level_tracker.h).

#include "base/task/sequence_manager/run_level_tracker.h"

namespace base::sequence_manager::internal {

bool SampleEveryActiveInterval() { return false; }

}  // namespace base::sequence_manager::internal
