#ifndef BASE_TASK_SEQUENCE_MANAGER_EXECUTION_FENCE_H_
#define BASE_TASK_SEQUENCE_MANAGER_EXECUTION_FENCE_H_

// The process-wide registry of sequence managers that asked to be subject
// to best-effort execution fences. Managers register in their constructor
// and unregister in their destructor, on their own thread; registering
// twice or unregistering an absent manager stops the process.

namespace base::sequence_manager::internal {

class SequenceManagerImpl;

void RegisterSequenceManagerForExecutionFences(SequenceManagerImpl* manager);
void UnregisterSequenceManagerForExecutionFences(SequenceManagerImpl* manager);
bool IsRegisteredForExecutionFencesForTesting(SequenceManagerImpl* manager);

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_EXECUTION_FENCE_H_
