#ifndef UPDATER_EXTERNAL_CONSTANTS_H_
#define UPDATER_EXTERNAL_CONSTANTS_H_

// The server endpoints, time intervals and switches that the rest of the
// updater reads instead of hard-wiring them. An interface, so that a test
// can hand the program a whole other set; the program itself uses
// DefaultExternalConstants, whose URLs are build settings (see README).
//
// Reference counted with a thread-safe count. Every operation is constant
// and returns a fresh value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"
#include "base/values.h"

namespace updater {

class ExternalConstants {
 public:
  ExternalConstants(const ExternalConstants&) = delete;
  ExternalConstants& operator=(const ExternalConstants&) = delete;

  // The update server's JSON endpoints, tried in order.
  virtual std::vector<std::string> UpdateUrls() const = 0;
  virtual std::string CrashUploadUrl() const = 0;
  // The base URL of application logos.
  virtual std::string AppLogoUrl() const = 0;
  virtual std::string EventLoggingUrl() const = 0;
  virtual bool UseCup() const = 0;
  virtual base::TimeDelta InitialDelay() const = 0;
  virtual base::TimeDelta ServerKeepAliveTime() const = 0;
  virtual int32_t CrxVerifierFormat() const = 0;
  // A CRX public-key hash that every app's package must be signed with:
  // its parts, joined, are the hash the update service gives each app's
  // installer. None by default.
  virtual std::optional<std::vector<std::string>> OptionalList() const = 0;
  virtual base::TimeDelta MinimumEventLoggingCooldown() const = 0;
  // The app id whose consent permits event logging, if any.
  virtual std::optional<std::string> EventLoggingPermissionProvider() const = 0;
  virtual base::ValueDict PolicyDictionary() const = 0;
  virtual base::TimeDelta InstallClientTimeout() const = 0;
  virtual base::TimeDelta ServerIdleTime() const = 0;
  virtual std::optional<bool> ManagedDeviceOverride() const = 0;
  virtual base::TimeDelta CompanionFetchTimeout() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  ExternalConstants() = default;
  virtual ~ExternalConstants() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

// The values this program ships with.
class DefaultExternalConstants : public ExternalConstants {
 public:
  DefaultExternalConstants() = default;

  std::vector<std::string> UpdateUrls() const override;
  std::string CrashUploadUrl() const override;
  std::string AppLogoUrl() const override;
  std::string EventLoggingUrl() const override;
  bool UseCup() const override;
  base::TimeDelta InitialDelay() const override;
  base::TimeDelta ServerKeepAliveTime() const override;
  int32_t CrxVerifierFormat() const override;
  std::optional<std::vector<std::string>> OptionalList() const override;
  base::TimeDelta MinimumEventLoggingCooldown() const override;
  std::optional<std::string> EventLoggingPermissionProvider() const override;
  base::ValueDict PolicyDictionary() const override;
  base::TimeDelta InstallClientTimeout() const override;
  base::TimeDelta ServerIdleTime() const override;
  std::optional<bool> ManagedDeviceOverride() const override;
  base::TimeDelta CompanionFetchTimeout() const override;

 protected:
  ~DefaultExternalConstants() override = default;
};

// A new instance for each caller. Defined alone in its own source file:
// the test-only updater program (updater/app/test_program) links its own
// definition instead, and the archive member holding this one is then
// never pulled into that program.
base::RefPtr<ExternalConstants> CreateExternalConstants();

}  // namespace updater

#endif  // UPDATER_EXTERNAL_CONSTANTS_H_
