#ifndef COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_
#define COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_

// CrxCache keeps, per app, the last CRX3 package that was installed, in a
// folder of its own, each file named by the package's SHA-256 as the update
// response gave it. "metadata.json" in the folder records which app put
// each file in. One cache exists per process.
//
// The front end is called on any sequence; the work runs one call at a
// time on a sequence of the cache's own, and every callback is posted back
// to the calling sequence. Calls made in a row from one sequence run in
// that order. A hash text that is not exactly 64 hexadecimal digits never
// names a file: lookups answer "not found" and puts are refused. A put
// also refuses a file whose contents do not have the hash it is put under,
// unless its caller has just checked exactly that (kAlreadyChecked), so
// that a large package is not read once more. Callers put a package only
// once it has verified: the cache hands it out on its name alone, lists it
// to the server and makes it a patch's base.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/threading/sequence_bound.h"
#include "components/prefs/json_pref_store.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

// A cached package's path, or a code of the unpack category.
using CacheResult = std::variant<base::FilePath, UnpackerError>;

// Whether a put reads the file to check its hash.
enum class PutHashCheck { kCheck, kAlreadyChecked };

// App id to hash, ordered by app id, then by hash.
using CacheEntries = std::multimap<std::string, std::string>;

// The work of the cache; lives on the cache sequence.
class CrxCacheImpl {
 public:
  CrxCacheImpl() = default;
  CrxCacheImpl(const CrxCacheImpl&) = delete;
  CrxCacheImpl& operator=(const CrxCacheImpl&) = delete;
  virtual ~CrxCacheImpl() = default;

  virtual CacheEntries ListHashesByAppId() const = 0;
  virtual CacheResult GetByHash(const std::string& hash) const = 0;
  virtual CacheResult Put(const base::FilePath& file, const std::string& app_id,
                          const std::string& hash, PutHashCheck check) = 0;
  virtual void RemoveAll(const std::string& app_id) = 0;
  virtual void RemoveIfNot(const std::vector<std::string>& app_ids) = 0;
};

// The cache over a folder; repairs the folder and its index when made.
class FolderCrxCacheImpl : public CrxCacheImpl {
 public:
  explicit FolderCrxCacheImpl(const base::FilePath& folder);
  ~FolderCrxCacheImpl() override;

  CacheEntries ListHashesByAppId() const override;
  CacheResult GetByHash(const std::string& hash) const override;
  CacheResult Put(const base::FilePath& file, const std::string& app_id,
                  const std::string& hash, PutHashCheck check) override;
  void RemoveAll(const std::string& app_id) override;
  void RemoveIfNot(const std::vector<std::string>& app_ids) override;

 private:
  // Deletes folder/hash and drops its index entry.
  void Remove(const std::string& hash);
  // Writes the index now rather than after the store's commit interval: a
  // process killed in between would find its packages unindexed at the
  // next start, and delete them.
  void Commit();
  const base::ValueDict* Hashes() const;

  const base::FilePath folder_;
  base::RefPtr<prefs::JsonPrefStore> metadata_;
};

// The cache without a folder: lists nothing, stores nothing.
class NullCrxCacheImpl : public CrxCacheImpl {
 public:
  CacheEntries ListHashesByAppId() const override { return {}; }
  CacheResult GetByHash(const std::string&) const override {
    return UnpackerError::kCrxCacheNotProvided;
  }
  CacheResult Put(const base::FilePath&, const std::string&, const std::string&,
                  PutHashCheck) override {
    return UnpackerError::kCrxCacheNotProvided;
  }
  void RemoveAll(const std::string&) override {}
  void RemoveIfNot(const std::vector<std::string>&) override {}
};

class CrxCache {
 public:
  // Without a folder the cache stores nothing and answers
  // kCrxCacheNotProvided.
  explicit CrxCache(std::optional<base::FilePath> folder);
  CrxCache(const CrxCache&) = delete;
  CrxCache& operator=(const CrxCache&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

  virtual void ListHashesByAppId(
      base::OnceCallback<void(const CacheEntries&)> callback);
  virtual void GetByHash(const std::string& hash,
                         base::OnceCallback<void(const CacheResult&)> callback);
  // Moves `file` into the cache under `hash` for `app_id`, dropping the
  // app's earlier packages; answers the new path. The callback may be null.
  virtual void Put(const base::FilePath& file, const std::string& app_id,
                   const std::string& hash,
                   base::OnceCallback<void(const CacheResult&)> callback);
  // The same, for a file whose SHA-256 its caller has just checked to be
  // `hash`.
  void PutChecked(const base::FilePath& file, const std::string& app_id,
                  const std::string& hash,
                  base::OnceCallback<void(const CacheResult&)> callback);
  virtual void RemoveAll(const std::string& app_id, base::OnceClosure callback);
  virtual void RemoveIfNot(const std::vector<std::string>& app_ids,
                           base::OnceClosure callback);

 protected:
  virtual ~CrxCache();

 private:
  struct Holder {
    explicit Holder(std::optional<base::FilePath> folder);
    std::unique_ptr<CrxCacheImpl> impl;
  };

  void PostPut(const base::FilePath& file, const std::string& app_id,
               const std::string& hash, PutHashCheck check,
               base::OnceCallback<void(const CacheResult&)> callback);

  mutable base::AtomicRefCount ref_count_;
  base::SequenceBound<Holder> impl_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CRX_CACHE_H_
