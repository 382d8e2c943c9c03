#ifndef COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_
#define COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_

// What the engine unzips packages and decodes xz files with. The updater's
// implementation unzips in the calling process and decodes xz in a worker
// process.

#include <memory>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"

namespace update_client {

class Unzipper {
 public:
  using UnzipCompleteCallback = base::OnceCallback<void(bool success)>;

  Unzipper() = default;
  Unzipper(const Unzipper&) = delete;
  Unzipper& operator=(const Unzipper&) = delete;
  virtual ~Unzipper() = default;

  // Extracts `zip_file` below `destination` and runs `callback` before it
  // returns.
  virtual void Unzip(const base::FilePath& zip_file,
                     const base::FilePath& destination,
                     UnzipCompleteCallback callback) = 0;

  // Decodes `xz_file` into `output`, which must not exist yet; `callback`
  // runs once, on a sequence of the decoder's own. A failure leaves no
  // output. Returns a closure that ends the job with false.
  virtual base::OnceClosure DecodeXz(const base::FilePath& xz_file,
                                     const base::FilePath& output,
                                     UnzipCompleteCallback callback) = 0;
};

class UnzipperFactory {
 public:
  UnzipperFactory(const UnzipperFactory&) = delete;
  UnzipperFactory& operator=(const UnzipperFactory&) = delete;

  virtual std::unique_ptr<Unzipper> Create() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  UnzipperFactory() = default;
  virtual ~UnzipperFactory() = default;

 private:
  mutable base::AtomicRefCount ref_count_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_
