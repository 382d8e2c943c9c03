#ifndef UPDATER_WIN_ACTION_HANDLER_H_
#define UPDATER_WIN_ACTION_HANDLER_H_

// The updater's handler of "run" actions: runs the action program with no
// arguments and no window, waits for it up to a time limit (10 minutes)
// and answers (true, exit code, 0) when it ended in time, (false, 0, 0)
// when it did not start or is still running (it is left running). The
// session id is not used. Judging the exit code is the engine's business.
//
// Stateless: one handler may run several actions at once.

#include <string>

#include "base/files/file_path.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "components/update_client/action_handler.h"

namespace updater {

class CommandActionHandler : public update_client::ActionHandler {
 public:
  static constexpr base::TimeDelta kTimeLimit =
      base::TimeDelta::FromMinutes(10);

  explicit CommandActionHandler(base::TimeDelta time_limit = kTimeLimit);

  void Handle(const base::FilePath& action, const std::string& session_id,
              Callback callback) override;

 private:
  ~CommandActionHandler() override;

  const base::TimeDelta time_limit_;
};

base::RefPtr<update_client::ActionHandler> MakeCommandActionHandler();

}  // namespace updater

#endif  // UPDATER_WIN_ACTION_HANDLER_H_
