#ifndef COMPONENTS_UPDATE_CLIENT_CRX_INSTALLER_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_INSTALLER_H_

// The interface through which the engine hands an unpacked package to the
// app's own installer. The update service implements it once per app and
// puts it into the app's `CrxComponent`.
//
// Reference counted with a thread-safe count: the engine holds it on its
// sequence and calls Install from a pool task.

#include <cstdint>
#include <memory>
#include <string>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

// The installer's outcome: the error triple (category kInstaller for the
// installer's own failures), the installer's text for the user and the
// command line it asks to run afterwards.
struct InstallerResult {
  InstallerResult() = default;
  explicit InstallerResult(const CategorizedError& error) : result(error) {}

  CategorizedError result;
  std::string installer_text;
  std::string installer_cmd_line;
};

// What the update response says about running the installer: the file to
// run, its arguments and the server's install data.
struct InstallerParams {
  std::string run;
  std::string arguments;
  std::string server_install_data;
};

class CrxInstaller {
 public:
  using ProgressCallback = base::RepeatingCallback<void(int32_t percent)>;
  using Callback = base::OnceCallback<void(const InstallerResult& result)>;

  CrxInstaller(const CrxInstaller&) = delete;
  CrxInstaller& operator=(const CrxInstaller&) = delete;

  // Installs the app from `unpack_path`. `public_key` is the package's key
  // (unused by the updater's installer); `install_params` may be null.
  // Returns at once; `progress_callback` may run any number of times, then
  // `callback` runs once. Either may run on any sequence.
  virtual void Install(const base::FilePath& unpack_path,
                       const std::string& public_key,
                       std::unique_ptr<InstallerParams> install_params,
                       ProgressCallback progress_callback,
                       Callback callback) = 0;

  // The absolute path of an installed file given its path relative to the
  // install folder; false when there is none.
  virtual bool GetInstalledFile(const std::string& file,
                                base::FilePath* installed_file) = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  CrxInstaller() = default;
  virtual ~CrxInstaller() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_INSTALLER_H_
