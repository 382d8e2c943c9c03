/*
 * Runs a RunLoop on the calling thread that a posted quit-when-idle closure ends once no task is
 * ready.
 */
#include "base/test/run_until_idle.h"

#include "base/location.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"

namespace base::test {

void RunUntilIdle() {
  RunLoop loop;
  GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                            loop.MakeQuitWhenIdleClosure());
  loop.Run();
}

}  // namespace base::test
