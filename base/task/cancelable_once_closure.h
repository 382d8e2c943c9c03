#ifndef BASE_TASK_CANCELABLE_ONCE_CLOSURE_H_
#define BASE_TASK_CANCELABLE_ONCE_CLOSURE_H_

// CancelableOnceClosure: holds one closure and hands out closures
// (MakeWeakRunOnceClosure) that run it at most once, and only while the
// holder lives and has not cancelled them. Whichever handed-out closure
// runs first runs the held closure; every other one then does nothing.
// Use the holder and run its closures on one sequence.
//
//   CancelableOnceClosure timeout(BindOnce(&Job::OnTimeout, this));
//   runner->PostDelayedTask(FROM_HERE, MakeWeakRunOnceClosure(timeout), d);
//   ...
//   timeout.Cancel();  // The posted closure will do nothing.

#include "base/functional/callback.h"
#include "base/memory/weak_pointer.h"

namespace base {

class CancelableOnceClosure {
 public:
  CancelableOnceClosure();
  explicit CancelableOnceClosure(OnceClosure closure);
  CancelableOnceClosure(const CancelableOnceClosure&) = delete;
  CancelableOnceClosure& operator=(const CancelableOnceClosure&) = delete;
  ~CancelableOnceClosure();

  // Cancels the closures handed out so far and holds `closure` instead.
  void Reset(OnceClosure closure);
  // Cancels the closures handed out so far and drops the held closure.
  void Cancel();
  bool is_null() const { return closure_.is_null(); }

 private:
  friend OnceClosure MakeWeakRunOnceClosure(CancelableOnceClosure& holder);

  void Run();

  OnceClosure closure_;
  WeakPointerFactory<CancelableOnceClosure> factory_{this};
};

// A closure that runs the holder's closure as described above; null when
// the holder holds none.
OnceClosure MakeWeakRunOnceClosure(CancelableOnceClosure& holder);

}  // namespace base

#endif  // BASE_TASK_CANCELABLE_ONCE_CLOSURE_H_
