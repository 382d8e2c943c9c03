#ifndef BASE_TEST_RUN_UNTIL_IDLE_H_
#define BASE_TEST_RUN_UNTIL_IDLE_H_

namespace base::test {

// Runs the calling thread's tasks, those posted so far and what they post,
// until none is ready to run. Needs a run-loop delegate on the thread.
void RunUntilIdle();

}  // namespace base::test

#endif  // BASE_TEST_RUN_UNTIL_IDLE_H_
