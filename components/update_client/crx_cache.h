#ifndef COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_

// The package cache: per app, the latest CRX package an install was given,
// in a folder of its own, named by the package's SHA-256. One cache exists
// per process; the configurator makes it and hands the same reference to
// every user. Callable on any sequence; every answer is posted back to the
// calling sequence, and calls made one after another from one sequence run
// in that order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

// A cached package's path, or a code of the unpack category.
using CacheResult = std::variant<base::FilePath, UnpackerError>;
// App id to hash, ordered by app id and then by hash.
using CacheEntries = std::multimap<std::string, std::string>;

class CrxCache {
 public:
  // Without a folder every lookup answers kCrxCacheNotProvided.
  explicit CrxCache(std::optional<base::FilePath> crx_cache_root_path);
  CrxCache(const CrxCache&) = delete;
  CrxCache& operator=(const CrxCache&) = delete;

  virtual void ListHashesByAppId(
      base::OnceCallback<void(const CacheEntries&)> callback);
  virtual void GetByHash(const std::string& hash,
                         base::OnceCallback<void(const CacheResult&)> callback);
  // Moves the package at `src` into the cache under `hash` for `app_id`.
  virtual void Put(const base::FilePath& src, const std::string& app_id,
                   const std::string& hash,
                   base::OnceCallback<void(const CacheResult&)> callback);
  // Removes every package of `app_id`.
  virtual void RemoveAll(const std::string& app_id, base::OnceClosure callback);
  // Removes the packages of every app not in `app_ids`.
  virtual void RemoveIfNot(const std::vector<std::string>& app_ids,
                           base::OnceClosure callback);

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  virtual ~CrxCache();

 private:
  mutable base::AtomicRefCount ref_count_;
  const std::optional<base::FilePath> crx_cache_root_path_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_
