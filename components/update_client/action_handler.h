#ifndef COMPONENTS_UPDATE_CLIENT_ACTION_HANDLER_H_
#define COMPONENTS_UPDATE_CLIENT_ACTION_HANDLER_H_

// What the engine calls to run an action that an update response names for
// an app, once the app's package is installed: a program that the app's
// installer placed. The update service gives each app one handler.
//
// Reference counted with a thread-safe count; the engine calls Handle on
// its own sequence.

#include <string>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace update_client {

class ActionHandler {
 public:
  // Whether the action ran to its end, its error code and an extra code.
  using Callback =
      base::OnceCallback<void(bool succeeded, int error_code, int extra_code1)>;

  ActionHandler(const ActionHandler&) = delete;
  ActionHandler& operator=(const ActionHandler&) = delete;

  // Runs `action` (not empty) and answers once, later, on the calling
  // sequence.
  virtual void Handle(const base::FilePath& action,
                      const std::string& session_id, Callback callback) = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  ActionHandler() = default;
  virtual ~ActionHandler();

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_ACTION_HANDLER_H_
