#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CHECKER_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CHECKER_H_

// Performs the update check of one update session: gathers what the server
// must know of every app of the session, sends the request signed, parses
// the answer and stores what it carries for later checks. One checker
// serves one check; destroying it cancels the request in flight and drops
// every later step, so nothing is reported afterwards. Used on the engine's
// sequence.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class Configurator;
struct UpdateContext;

class UpdateChecker {
 public:
  // The parsed response (absent on failure), the error category and code
  // (kNone and 0 on success) and the server's retry-after in seconds (-1
  // when it gave none).
  using UpdateCheckCallback = base::OnceCallback<void(
      const std::optional<UpdateResponse>& results,
      ErrorCategory error_category, int32_t error, int32_t retry_after_sec)>;

  // How the engine makes a checker for each check.
  using Factory = base::RepeatingCallback<std::unique_ptr<UpdateChecker>(
      base::RefPtr<Configurator> config)>;

  static std::unique_ptr<UpdateChecker> Create(
      base::RefPtr<Configurator> config);

  UpdateChecker() = default;
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;
  virtual ~UpdateChecker() = default;

  // Checks the context's apps to check, with `additional_attributes` on the
  // request's root. The outcome is always posted to this sequence unless
  // the checker is destroyed first.
  virtual void CheckForUpdates(
      base::RefPtr<UpdateContext> context,
      const std::map<std::string, std::string>& additional_attributes,
      UpdateCheckCallback update_check_callback) = 0;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CHECKER_H_
