#ifndef COMPONENTS_UPDATE_CLIENT_COMPONENT_UNPACKER_H_
#define COMPONENTS_UPDATE_CLIENT_COMPONENT_UNPACKER_H_

// Unpacker verifies a CRX3 package and, only when the package verifies,
// unzips it into a new temporary folder named by the product id and
// "_quiren_Unpacker_BeginUnzipping". Verified contents that the package's
// header carries are stored as "_metadata\verified_contents.json" when the
// package has none of its own (best effort). A failed unpack deletes its
// folder. Runs on one pool sequence; the completion is posted there.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/time/time.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class Unpacker {
 public:
  struct Result {
    UnpackerError error = UnpackerError::kNone;
    int32_t extended_error = 0;
    // Set only on success.
    base::FilePath unpack_path;
    std::string public_key;
  };
  using Callback = base::OnceCallback<void(const Result&)>;

  Unpacker(const std::string& app_id, const std::string& product_id,
           const base::FilePath& crx_path, std::unique_ptr<Unzipper> unzipper,
           bool foreground, Callback callback);
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  // `pk_hash`, when not empty, must have signed the package.
  void Verify(const std::vector<uint8_t>& pk_hash, int32_t crx_format);

 private:
  ~Unpacker();

  void Unpack();
  void EndUnzipping(bool ok);
  void UncompressVerifiedContents();
  void StoreVerifiedContentsInExtensionDir(const std::string& contents);
  void EndUnpacking(UnpackerError error, int32_t extended_error);

  mutable base::AtomicRefCount ref_count_;
  const std::string app_id_;
  const std::wstring product_id_;
  const base::FilePath crx_path_;
  std::unique_ptr<Unzipper> unzipper_;
  const bool foreground_;
  Callback callback_;
  base::FilePath unpack_path_;
  std::string public_key_;
  base::TimeTicks unzip_start_time_;
  std::string compressed_verified_contents_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_COMPONENT_UNPACKER_H_
