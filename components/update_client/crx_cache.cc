/*
 * Implements the package cache. FolderCrxCacheImpl keeps each package as a file named by its
 * SHA-256 hex in one folder, with a JSON preference store whose "hashes" dictionary maps each hash
 * to an entry holding its "appid". The constructor reconciles folder and index: malformed names,
 * stray files and entries without files are dropped. Put checks the hash, evicts the app's older
 * packages, moves the file in, records the entry and writes the index at once. CrxCache owns its
 * implementation through a SequenceBound Holder, so every impl call runs on one pool sequence.
 * Each public method captures the caller's sequenced task runner, and Reply posts the answer back
 * to it.
 */
#include "components/update_client/crx_cache.h"

#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/values.h"
#include "components/update_client/utils.h"

namespace update_client {
namespace {

constexpr char kHashes[] = "hashes";
constexpr char kAppId[] = "appid";
// Deletions are retried this many times, `kTryDelay` apart, before they are given up.
constexpr int kTries = 5;
constexpr base::TimeDelta kTryDelay = base::TimeDelta::FromSeconds(1);

// Only such a text may name a file in the cache folder.
bool IsSha256HexText(std::string_view text) {
  // Exactly 64 characters, each a digit or a letter a–f in either case. Texts such as "", "..\\x"
  // or 63 digits are refused, so no accepted name can climb out of the folder.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
          (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string EntryKey(const std::string& hash) {
  // The dotted key addresses one hash's entry inside the "hashes" dictionary of the preference
  // store.
  return std::string(kHashes) + "." + hash;
}

// Runs `callback` with `result` on `runner`, when there is a callback.
template <typename T>
void Reply(base::RefPtr<base::SequencedTaskRunner> runner,
           base::OnceCallback<void(const T&)> callback, T result) {
  // A null callback posts nothing, which lets Put and the other calls be made without a callback.
  if (!callback) return;
  runner->PostTask(FROM_HERE,
                   base::BindOnce([](base::OnceCallback<void(const T&)> cb,
                                     T result) { std::move(cb).Run(result); },
                                  std::move(callback), std::move(result)));
}

void ReplyClosure(base::RefPtr<base::SequencedTaskRunner> runner,
                  base::OnceClosure callback) {
  if (callback) runner->PostTask(FROM_HERE, std::move(callback));
}

}  // namespace

// The index store writes on a sequence of its own that blocks shutdown, so a write already started
// finishes before the process exits.
FolderCrxCacheImpl::FolderCrxCacheImpl(const base::FilePath& folder)
    : folder_(folder),
      metadata_(base::MakeRefCounted<prefs::JsonPrefStore>(
          folder.AppendComponent(L"metadata.json"),
          base::CreatePoolSequencedTaskRunner(
              base::TaskTraits()
                  .WithMayBlock()
                  .WithPriority(base::TaskPriority::kUserVisible)
                  .WithShutdownBehavior(
                      base::TaskShutdownBehavior::kBlockShutdown)))) {
  // The folder is created first so the index has somewhere to be written, even on a first start.
  base::CreateDirectoryWithParents(folder_);
  metadata_->ReadPrefs();
  const base::Value* hashes = nullptr;
  // A missing or non-dictionary "hashes" becomes an empty dictionary. Every file in the folder
  // then counts as stray and is deleted below.
  if (!metadata_->GetValue(kHashes, &hashes) || !hashes->is_dict()) {
    metadata_->SetValue(kHashes, base::Value(base::ValueDict()), 0);
  }

  // An index entry whose name is not a hash could name a path outside the
  // folder: it is dropped without touching any file.
  std::set<std::string> known;
  std::vector<std::string> malformed;
  // Names are collected first and removed afterwards, because removing entries while iterating the
  // dictionary would invalidate the iteration.
  for (const auto [name, value] : *Hashes()) {
    if (IsSha256HexText(name)) {
      known.insert(name);
    } else {
      malformed.push_back(name);
    }
  }
  for (const std::string& name : malformed) {
    base::Value* value = nullptr;
    if (metadata_->GetMutableValue(kHashes, &value) && value->is_dict()) {
      value->GetDict().Remove(name);
      metadata_->ReportValueChanged(kHashes, 0);
    }
  }

  std::set<std::string> present;
  base::FileEnumerator files(folder_, /*recursive=*/false,
                             base::FileEnumerator::TYPE_FILES);
  // Only the folder's top level and only files are enumerated. Anything not named by a valid
  // indexed hash is deleted, except the index file itself.
  for (base::FilePath file = files.Next(); !file.empty(); file = files.Next()) {
    const std::string name = file.BaseName().AsUtf8();
    if (name == "metadata.json") continue;
    if (!known.contains(name)) {
      RetryFileOperation(base::BindRepeating(&base::DeleteFileOrEmptyDir), file,
                         kTries, kTryDelay);
      continue;
    }
    present.insert(name);
  }
  // An indexed hash without its file loses its entry. Remove's delete of a file that is already
  // gone does no harm.
  for (const std::string& hash : known) {
    if (!present.contains(hash)) Remove(hash);
  }
  // The repairs are written at once rather than left to the store's commit interval.
  Commit();
}

FolderCrxCacheImpl::~FolderCrxCacheImpl() = default;

void FolderCrxCacheImpl::Commit() {
  metadata_->CommitPendingWrite(base::OnceClosure(), base::OnceClosure());
}

// Answers null when "hashes" is absent or not a dictionary, and each caller treats that as an
// empty cache.
const base::ValueDict* FolderCrxCacheImpl::Hashes() const {
  const base::Value* hashes = nullptr;
  if (!metadata_->GetValue(kHashes, &hashes) || !hashes->is_dict()) {
    return nullptr;
  }
  return &hashes->GetDict();
}

void FolderCrxCacheImpl::Remove(const std::string& hash) {
  // `hash` is not checked here. Callers pass only names that came from the index after the
  // constructor's filtering, or that passed IsSha256HexText.
  const base::FilePath file = folder_.AppendUtf8(hash);
  // A file that is already gone counts as deleted.
  RetryFileOperation(base::BindRepeating(&base::DeleteFileOrEmptyDir), file,
                     kTries, kTryDelay);
  metadata_->RemoveValue(EntryKey(hash), 0);
  // The store drops a dictionary that its last entry left.
  const base::Value* hashes = nullptr;
  // Puts "hashes" back as an empty dictionary, so Hashes keeps answering non-null after the last
  // entry goes.
  if (!metadata_->GetValue(kHashes, &hashes)) {
    metadata_->SetValue(kHashes, base::Value(base::ValueDict()), 0);
  }
}

CacheEntries FolderCrxCacheImpl::ListHashesByAppId() const {
  CacheEntries entries;
  const base::ValueDict* hashes = Hashes();
  if (!hashes) return entries;
  // Entries that are not dictionaries or lack a string "appid" are skipped. A multimap is used so
  // an app with several hashes lists each one.
  for (const auto [hash, value] : *hashes) {
    if (!value.is_dict()) continue;
    const std::string* app_id = value.GetDict().FindString(kAppId);
    if (app_id) entries.emplace(*app_id, hash);
  }
  return entries;
}

CacheResult FolderCrxCacheImpl::GetByHash(const std::string& hash) const {
  const base::ValueDict* hashes = Hashes();
  if (!hashes) return UnpackerError::kCacheHashesMissing;
  // Only the index is consulted, not the disk, so a file deleted behind the cache's back is still
  // answered until the next start repairs the index.
  if (!IsSha256HexText(hash) || !hashes->Contains(hash)) {
    return UnpackerError::kCacheEntryNotFound;
  }
  return folder_.AppendUtf8(hash);
}

CacheResult FolderCrxCacheImpl::Put(const base::FilePath& file,
                                    const std::string& app_id,
                                    const std::string& hash,
                                    PutHashCheck check) {
  // The name is checked before any path is built from it, so a refused put touches neither the
  // file nor the index.
  if (!IsSha256HexText(hash)) return UnpackerError::kFailedToAddToCache;
  const base::FilePath target = folder_.AppendUtf8(hash);
  // A file already at its cached place is answered as is, without reading it or changing its
  // owner.
  if (file == target) return target;
  // Only a package that is what its hash says is kept: later pipelines take
  // a cached file on the strength of its name alone.
  if (check == PutHashCheck::kCheck && !VerifyFileSha256(file, hash)) {
    return UnpackerError::kFailedToAddToCache;
  }
  // The app's older packages are dropped only after the hash check has passed, so a refused put
  // drops nothing.
  RemoveAll(app_id);
  if (!base::CreateDirectoryWithParents(folder_)) {
    return UnpackerError::kFailedToCreateCacheDir;
  }
  if (!base::MovePath(file, target)) {
    return UnpackerError::kFailedToAddToCache;
  }

  // The source's folder is removed when the move left it empty. A folder still holding files is
  // left in place and logged.
  const base::FilePath former = file.DirName();
  if (!base::IsDirectoryEmpty(former)) {
    LOG(ERROR) << "Unexpected, directory not empty: " << former;
  } else if (!DeleteDirectoryIfEmpty(former)) {
    PLOG(ERROR) << "Error deleting directory: " << former;
  }

  base::ValueDict entry;
  entry.SetStringView(kAppId, app_id);
  // The entry is recorded only after the move succeeded, and Commit writes it at once so a kill
  // right after still finds it indexed.
  metadata_->SetValue(EntryKey(hash), base::Value(std::move(entry)), 0);
  Commit();
  return target;
}

void FolderCrxCacheImpl::RemoveAll(const std::string& app_id) {
  // Hashes are collected before any is removed, and the index is written only when something was
  // actually removed.
  std::vector<std::string> doomed;
  if (const base::ValueDict* hashes = Hashes()) {
    for (const auto [hash, value] : *hashes) {
      if (!value.is_dict()) continue;
      const std::string* owner = value.GetDict().FindString(kAppId);
      if (owner && *owner == app_id) doomed.push_back(hash);
    }
  }
  for (const std::string& hash : doomed) Remove(hash);
  if (!doomed.empty()) Commit();
}

void FolderCrxCacheImpl::RemoveIfNot(const std::vector<std::string>& app_ids) {
  // App ids are compared as exact strings, so "{APP-A}" does not keep "{app-a}". Each app not kept
  // is removed once, through the set of others.
  const std::set<std::string> keep(app_ids.begin(), app_ids.end());
  std::set<std::string> others;
  for (const auto& [app_id, hash] : ListHashesByAppId()) {
    if (!keep.contains(app_id)) others.insert(app_id);
  }
  for (const std::string& app_id : others) RemoveAll(app_id);
}

// SequenceBound builds the Holder on the cache sequence, so the folder repair in
// FolderCrxCacheImpl's constructor runs there and not on the caller's sequence.
CrxCache::Holder::Holder(std::optional<base::FilePath> folder) {
  if (folder) {
    impl = std::make_unique<FolderCrxCacheImpl>(*folder);
  } else {
    impl = std::make_unique<NullCrxCacheImpl>();
  }
}

CrxCache::CrxCache(std::optional<base::FilePath> folder)
    : impl_(base::CreatePoolSequencedTaskRunner(
                base::TaskTraits().WithMayBlock()),
            std::move(folder)) {}

CrxCache::~CrxCache() = default;

void CrxCache::ListHashesByAppId(
    base::OnceCallback<void(const CacheEntries&)> callback) {
  // The caller's sequenced task runner is captured at call time, and PostTaskWithThisObject
  // supplies the Holder as the last argument on the cache sequence.
  impl_.PostTaskWithThisObject(base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         base::OnceCallback<void(const CacheEntries&)> callback,
         Holder* holder) {
        Reply(runner, std::move(callback), holder->impl->ListHashesByAppId());
      },
      base::GetCurrentSequencedTaskRunner(), std::move(callback)));
}

void CrxCache::GetByHash(
    const std::string& hash,
    base::OnceCallback<void(const CacheResult&)> callback) {
  impl_.PostTaskWithThisObject(base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner, std::string hash,
         base::OnceCallback<void(const CacheResult&)> callback,
         Holder* holder) {
        Reply(runner, std::move(callback), holder->impl->GetByHash(hash));
      },
      base::GetCurrentSequencedTaskRunner(), hash, std::move(callback)));
}

void CrxCache::Put(const base::FilePath& file, const std::string& app_id,
                   const std::string& hash,
                   base::OnceCallback<void(const CacheResult&)> callback) {
  // A plain Put always reads the file to check its hash.
  PostPut(file, app_id, hash, PutHashCheck::kCheck, std::move(callback));
}

void CrxCache::PutChecked(
    const base::FilePath& file, const std::string& app_id,
    const std::string& hash,
    base::OnceCallback<void(const CacheResult&)> callback) {
  // This skips the reread, which the caller must justify by having just checked that exact hash.
  PostPut(file, app_id, hash, PutHashCheck::kAlreadyChecked,
          std::move(callback));
}

void CrxCache::PostPut(const base::FilePath& file, const std::string& app_id,
                       const std::string& hash, PutHashCheck check,
                       base::OnceCallback<void(const CacheResult&)> callback) {
  impl_.PostTaskWithThisObject(base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner, base::FilePath file,
         std::string app_id, std::string hash, PutHashCheck check,
         base::OnceCallback<void(const CacheResult&)> callback,
         Holder* holder) {
        Reply(runner, std::move(callback),
              holder->impl->Put(file, app_id, hash, check));
      },
      base::GetCurrentSequencedTaskRunner(), file, app_id, hash, check,
      std::move(callback)));
}

void CrxCache::RemoveAll(const std::string& app_id,
                         base::OnceClosure callback) {
  impl_.PostTaskWithThisObject(base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner, std::string app_id,
         base::OnceClosure callback, Holder* holder) {
        holder->impl->RemoveAll(app_id);
        // The closure is posted only after RemoveAll has finished, so the caller sees the cache
        // already emptied for that app.
        ReplyClosure(runner, std::move(callback));
      },
      base::GetCurrentSequencedTaskRunner(), app_id, std::move(callback)));
}

void CrxCache::RemoveIfNot(const std::vector<std::string>& app_ids,
                           base::OnceClosure callback) {
  impl_.PostTaskWithThisObject(base::BindOnce(
      [](base::RefPtr<base::SequencedTaskRunner> runner,
         std::vector<std::string> app_ids, base::OnceClosure callback,
         Holder* holder) {
        holder->impl->RemoveIfNot(app_ids);
        ReplyClosure(runner, std::move(callback));
      },
      base::GetCurrentSequencedTaskRunner(), app_ids, std::move(callback)));
}

}  // namespace update_client
