#include "updater/ipc/update_service_internal_proxy.h"

#include <utility>

#include "base/location.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"

namespace updater {
namespace {

// This build carries no transport to the server yet: every call finds the
// server unreachable, which callers already have to live with.
class UnreachableUpdateServiceInternal : public UpdateServiceInternal {
 public:
  explicit UnreachableUpdateServiceInternal(UpdaterScope scope)
      : scope_(scope) {}

  void Run(base::OnceClosure callback) override {
    Answer("Run", std::move(callback));
  }
  void Hello(base::OnceClosure callback) override {
    Answer("Hello", std::move(callback));
  }

 private:
  ~UnreachableUpdateServiceInternal() override = default;

  void Answer(const char* call, base::OnceClosure callback) {
    VLOG(1) << call << ": the internal service of scope "
            << static_cast<int>(scope_) << " cannot be reached.";
    base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                    std::move(callback));
  }

  const UpdaterScope scope_;
};

}  // namespace

base::RefPtr<UpdateServiceInternal> MakeUpdateServiceInternalProxy(
    UpdaterScope scope) {
  return base::MakeRefCounted<UnreachableUpdateServiceInternal>(scope);
}

}  // namespace updater
