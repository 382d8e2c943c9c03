#ifndef UPDATER_UNZIPPER_H_
#define UPDATER_UNZIPPER_H_

// The updater's unzipper: zip extraction in the calling process, and xz
// decoding on a sequence of its own. For now xz decoding runs in this
// process; the unzip-worker process takes it over without changing this
// interface.

#include <memory>

#include "components/update_client/unzipper.h"
#include "updater/util/updater_scope.h"

namespace updater {

class OutOfProcessUnzipper : public update_client::Unzipper {
 public:
  explicit OutOfProcessUnzipper(UpdaterScope scope);
  ~OutOfProcessUnzipper() override;

  void Unzip(const base::FilePath& zip_file, const base::FilePath& destination,
             UnzipCompleteCallback callback) override;
  base::OnceClosure DecodeXz(const base::FilePath& xz_file,
                             const base::FilePath& output,
                             UnzipCompleteCallback callback) override;

 private:
  const UpdaterScope scope_;
};

class OutOfProcessUnzipperFactory : public update_client::UnzipperFactory {
 public:
  explicit OutOfProcessUnzipperFactory(UpdaterScope scope);

  std::unique_ptr<update_client::Unzipper> Create() const override;

 private:
  ~OutOfProcessUnzipperFactory() override;

  const UpdaterScope scope_;
};

}  // namespace updater

#endif  // UPDATER_UNZIPPER_H_
