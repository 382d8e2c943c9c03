#include "components/update_client/update_checker.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"
#include "components/update_client/configurator.h"
#include "components/update_client/update_engine.h"

namespace update_client {
namespace {

// Until the request sender exists every check fails as one for which no
// network fetcher could be made.
class UpdateCheckerImpl : public UpdateChecker {
 public:
  explicit UpdateCheckerImpl(base::RefPtr<Configurator> config)
      : config_(std::move(config)) {}

  void CheckForUpdates(
      base::RefPtr<UpdateContext> /*context*/,
      const std::map<std::string, std::string>& /*additional_attributes*/,
      UpdateCheckCallback update_check_callback) override {
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            std::move(update_check_callback), std::optional<UpdateResponse>(),
            ErrorCategory::kUpdateCheck,
            static_cast<int32_t>(ProtocolError::URL_FETCHER_FAILED), -1));
  }

 private:
  const base::RefPtr<Configurator> config_;
};

}  // namespace

std::unique_ptr<UpdateChecker> UpdateChecker::Create(
    base::RefPtr<Configurator> config) {
  return std::make_unique<UpdateCheckerImpl>(std::move(config));
}

}  // namespace update_client
