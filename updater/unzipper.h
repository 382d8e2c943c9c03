#ifndef UPDATER_UNZIPPER_H_
#define UPDATER_UNZIPPER_H_

// The updater's unzipper: zip extraction in the calling process, and xz
// decoding in a fresh "unzip-worker" process of the running version, one
// process per request, driven from a blocking sequence of its own. A
// worker that cannot be started or reached, crashes, or answers garbage
// ends the request with false and no output file.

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
