/*
 * Hands out the server mode's entry points, which are installed at run time through
 * SetServerModeEntries, and falls back when an entry is unset: MakeAppServer to an App that logs
 * and fails, RunWindowsServiceEntry to kErrorFailed. The table is a function-local static, so it
 * exists on first use and all three functions share it.
 */
#include "updater/app/mode_factories.h"

#include <string>
#include <utility>

#include "base/logging.h"
#include "updater/constants.h"

namespace updater {
namespace {

// A mode this program does not carry yet: it says so and fails.
class AppNotBuilt : public App {
 public:
  explicit AppNotBuilt(std::string name) : name_(std::move(name)) {}

 private:
  ~AppNotBuilt() override = default;

  void FirstTaskRun() override {
    LOG(ERROR) << "The " << name_ << " mode is not built into this program.";
    Shutdown(kErrorFailed);
  }

  const std::string name_;
};

base::RefPtr<App> NotBuilt(const char* name) {
  return base::MakeRefCounted<AppNotBuilt>(name);
}

ServerModeEntries& Entries() {
  static ServerModeEntries entries;
  return entries;
}

}  // namespace

base::RefPtr<App> MakeAppServer() {
  return Entries().make_app_server ? Entries().make_app_server()
                                   : NotBuilt("server");
}

void SetServerModeEntries(const ServerModeEntries& entries) {
  // Replaces the whole table, so an entry left null in the argument becomes unset again.
  Entries() = entries;
}

int32_t RunWindowsServiceEntry() {
  if (Entries().run_windows_service) return Entries().run_windows_service();
  LOG(ERROR) << "The Windows service is not built into this program.";
  return kErrorFailed;
}

}  // namespace updater
