#include "components/update_client/crx_cache.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/sequenced_task_runner.h"

namespace update_client {

// Until the cache keeps packages it behaves as a cache without a folder:
// lists nothing, finds nothing and removes nothing.

CrxCache::CrxCache(std::optional<base::FilePath> crx_cache_root_path)
    : crx_cache_root_path_(std::move(crx_cache_root_path)) {}

CrxCache::~CrxCache() = default;

void CrxCache::ListHashesByAppId(
    base::OnceCallback<void(const CacheEntries&)> callback) {
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), CacheEntries()));
}

void CrxCache::GetByHash(
    const std::string& /*hash*/,
    base::OnceCallback<void(const CacheResult&)> callback) {
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(std::move(callback),
                     CacheResult(UnpackerError::kCrxCacheNotProvided)));
}

void CrxCache::Put(const base::FilePath& /*src*/, const std::string& /*app_id*/,
                   const std::string& /*hash*/,
                   base::OnceCallback<void(const CacheResult&)> callback) {
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce(std::move(callback),
                     CacheResult(UnpackerError::kCrxCacheNotProvided)));
}

void CrxCache::RemoveAll(const std::string& /*app_id*/,
                         base::OnceClosure callback) {
  base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                  std::move(callback));
}

void CrxCache::RemoveIfNot(const std::vector<std::string>& /*app_ids*/,
                           base::OnceClosure callback) {
  base::GetCurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                  std::move(callback));
}

}  // namespace update_client
