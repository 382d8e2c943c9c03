/*
 * Tests the cache through its asynchronous front end. The fixture wraps each call in Await so a
 * test blocks until the callback arrives. Package writes contents into a fresh download folder and
 * gives its SHA-256 hex, and Drop releases the cache and runs pending tasks. The tests cover one
 * package per app across restarts, refused hashes, repair at start, an index that survives a kill,
 * exact app-id matching and a cache without a folder.
 */
#include "components/update_client/crx_cache.h"

#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "components/update_client/pipeline_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

using CacheCallback = base::OnceCallback<void(const CacheResult&)>;

class CrxCacheTest : public test::PipelineTest {
 protected:
  base::FilePath cache_dir() const {
    return dir().AppendComponent(L"crx_cache");
  }

  base::RefPtr<CrxCache> MakeCache() {
    return base::MakeRefCounted<CrxCache>(cache_dir());
  }

  CacheEntries List(CrxCache* cache) {
    return Await<const CacheEntries&>(base::BindOnce(
        [](CrxCache* cache,
           base::OnceCallback<void(const CacheEntries&)> callback) {
          cache->ListHashesByAppId(std::move(callback));
        },
        cache));
  }

  CacheResult Get(CrxCache* cache, const std::string& hash) {
    return Await<const CacheResult&>(base::BindOnce(
        [](CrxCache* cache, std::string hash, CacheCallback callback) {
          cache->GetByHash(hash, std::move(callback));
        },
        cache, hash));
  }

  CacheResult Put(CrxCache* cache, const base::FilePath& file,
                  const std::string& app_id, const std::string& hash) {
    return Await<const CacheResult&>(base::BindOnce(
        [](CrxCache* cache, base::FilePath file, std::string app_id,
           std::string hash, CacheCallback callback) {
          cache->Put(file, app_id, hash, std::move(callback));
        },
        cache, file, app_id, hash));
  }

  void RemoveIfNot(CrxCache* cache, std::vector<std::string> app_ids) {
    base::RunLoop loop;
    cache->RemoveIfNot(app_ids, loop.MakeQuitClosure());
    loop.Run();
  }

  // A package in a download folder of its own, with its hash.
  std::pair<base::FilePath, std::string> Package(const std::string& contents) {
    // Each package gets its own numbered download folder, so Put can be seen to delete that folder
    // once it is emptied.
    const std::wstring folder = L"download_" + std::to_wstring(++packages_);
    return {Write(folder + L"\\package.crx", contents),
            test::Sha256Hex(contents)};
  }

  // Drops the cache and lets its index reach the disk.
  void Drop(base::RefPtr<CrxCache>& cache) {
    cache.reset();
    // Running until idle lets the cache sequence finish and its index writes reach the disk before
    // the next cache reads them.
    RunUntilIdle();
  }

  int packages_ = 0;
};

CacheEntries Entries(std::vector<std::pair<std::string, std::string>> list) {
  // Built from pairs so the comparison does not depend on insertion order, since the multimap
  // orders by app id, then hash.
  return CacheEntries(list.begin(), list.end());
}

TEST_F(CrxCacheTest, PutKeepsOnePackagePerAppAcrossRestarts) {
  auto cache = MakeCache();
  const auto [first, first_hash] = Package("first package");
  const auto [second, second_hash] = Package("second package");
  const auto [other, other_hash] = Package("another app's package");

  CacheResult result = Put(cache.get(), first, "app", first_hash);
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  EXPECT_EQ(std::get<base::FilePath>(result),
            cache_dir().AppendUtf8(first_hash));
  EXPECT_FALSE(base::PathExists(first.DirName()))
      << "the emptied download folder is deleted";
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(
      Put(cache.get(), other, "other", other_hash)));
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(
      Put(cache.get(), second, "app", second_hash)));

  // The second put for "app" evicted the first package's file as well as its index entry, while
  // the other app's package stayed.
  EXPECT_FALSE(base::PathExists(cache_dir().AppendUtf8(first_hash)));
  EXPECT_EQ(List(cache.get()),
            Entries({{"app", second_hash}, {"other", other_hash}}));
  EXPECT_EQ(Get(cache.get(), first_hash),
            CacheResult(UnpackerError::kCacheEntryNotFound));

  // A new cache over the same folder must rebuild the same index from disk.
  Drop(cache);
  cache = MakeCache();
  EXPECT_EQ(List(cache.get()),
            Entries({{"app", second_hash}, {"other", other_hash}}));
  EXPECT_EQ(test::ReadFileOrEmpty(cache_dir().AppendUtf8(second_hash)),
            "second package");

  // A put of the cached file itself changes nothing.
  EXPECT_EQ(Put(cache.get(), cache_dir().AppendUtf8(second_hash), "moved",
                second_hash),
            CacheResult(cache_dir().AppendUtf8(second_hash)));
  // The owner stays "app": the cached file is answered without recording "moved".
  EXPECT_EQ(List(cache.get()),
            Entries({{"app", second_hash}, {"other", other_hash}}));
}

TEST_F(CrxCacheTest, PutRefusesAHashThatIsNotTheFiles) {
  auto cache = MakeCache();
  const auto [kept, kept_hash] = Package("kept");
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(
      Put(cache.get(), kept, "app", kept_hash)));

  const auto [file, hash] = Package("payload");
  const std::string upper = [&] {
    std::string text = hash;
    for (char& c : text) c = static_cast<char>(toupper(c));
    return text;
  }();
  const std::vector<std::string> refused = {
      test::Sha256Hex("something else"),  // names other contents
      "..\\..\\evil",                     // a path
      hash.substr(1),                     // 63 digits
      hash + "0",                         // 65 digits
      hash.substr(1) + "g",               // not hexadecimal
      "",
  };
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    // The first text fails the contents check and the rest fail the 64-digit test, so each is
    // refused before the file moves.
    EXPECT_EQ(Put(cache.get(), file, "app", bad),
              CacheResult(UnpackerError::kFailedToAddToCache));
    EXPECT_TRUE(base::PathExists(file)) << "the file stays where it was";
    EXPECT_EQ(Get(cache.get(), bad),
              CacheResult(UnpackerError::kCacheEntryNotFound));
  }
  EXPECT_EQ(List(cache.get()), Entries({{"app", kept_hash}}))
      << "a refused put drops nothing";
  // The path-like hash built no path, so nothing was written outside the test folder.
  EXPECT_FALSE(base::PathExists(dir().AppendComponent(L"evil")));

  // The hash's case is the caller's; the contents decide.
  EXPECT_EQ(Put(cache.get(), file, "app", upper),
            CacheResult(cache_dir().AppendUtf8(upper)));
}

TEST_F(CrxCacheTest, StartRepairsTheFolderAndItsIndex) {
  const std::string kept = test::Sha256Hex("kept");
  const std::string gone = test::Sha256Hex("gone");
  // The hash is ASCII, so widening it character by character gives the same file name.
  Write(L"crx_cache\\" + std::wstring(kept.begin(), kept.end()), "kept");
  Write(L"crx_cache\\stray", "no entry");
  Write(L"victim", "outside the cache");
  // The index holds one good entry, one entry without a file, a path-like name, a non-dictionary
  // entry and an extra top-level key.
  Write(L"crx_cache\\metadata.json",
        R"({"hashes": {")" + kept + R"(": {"appid": "app"}, ")" + gone +
            R"(": {"appid": "app2"}, "..\\victim": {"appid": "evil"},)"
            R"( "odd": 5}, "other": 1})");

  auto cache = MakeCache();
  // Only "kept" survives: "gone" has no file, and "..\\victim" and "odd" are not 64 hexadecimal
  // digits.
  EXPECT_EQ(List(cache.get()), Entries({{"app", kept}}));
  EXPECT_EQ(Get(cache.get(), gone),
            CacheResult(UnpackerError::kCacheEntryNotFound));
  // A file with no index entry is deleted at start.
  EXPECT_FALSE(base::PathExists(cache_dir().AppendComponent(L"stray")));
  EXPECT_TRUE(base::PathExists(cache_dir().AppendComponent(L"metadata.json")));
  EXPECT_EQ(test::ReadFileOrEmpty(dir().AppendComponent(L"victim")),
            "outside the cache")
      << "an index entry never names a file outside the folder";

  // An indexed file that vanished is still answered until the next start.
  ASSERT_TRUE(base::DeleteFileOrEmptyDir(cache_dir().AppendUtf8(kept)));
  EXPECT_EQ(Get(cache.get(), kept), CacheResult(cache_dir().AppendUtf8(kept)));
  Drop(cache);
  cache = MakeCache();
  EXPECT_EQ(Get(cache.get(), kept),
            CacheResult(UnpackerError::kCacheEntryNotFound));
}

// A process killed after a put, before the cache is dropped: the index on
// disk must already name the package, or the next start deletes it as a
// stray file. Its writes used to wait out the preferences' ten-second
// commit interval, and a kill then emptied the cache of an installed
// version.
TEST_F(CrxCacheTest, AKillAfterAPutKeepsThePackage) {
  auto cache = MakeCache();
  auto [first, first_hash] = Package("first");
  auto [second, second_hash] = Package("second");
  ASSERT_EQ(Put(cache.get(), first, "app", first_hash),
            CacheResult(cache_dir().AppendUtf8(first_hash)));
  ASSERT_EQ(Put(cache.get(), second, "app", second_hash),
            CacheResult(cache_dir().AppendUtf8(second_hash)));
  // The puts' replies have all run, but the cache is still alive, standing in for a process killed
  // at this point.
  RunUntilIdle();

  // The next start, while this cache was never dropped.
  FolderCrxCacheImpl restarted(cache_dir());
  // The restarted cache must see only the second package, which is possible only if the index
  // already reached the disk.
  EXPECT_EQ(restarted.ListHashesByAppId(), Entries({{"app", second_hash}}));
  EXPECT_TRUE(base::PathExists(cache_dir().AppendUtf8(second_hash)));
  EXPECT_FALSE(base::PathExists(cache_dir().AppendUtf8(first_hash)));
  Drop(cache);
}

TEST_F(CrxCacheTest, HashesThatAreNotAnObjectEmptyTheCache) {
  const std::string hash = test::Sha256Hex("x");
  Write(L"crx_cache\\" + std::wstring(hash.begin(), hash.end()), "x");
  // An array under "hashes" is replaced by an empty dictionary, which makes the package file a
  // stray.
  Write(L"crx_cache\\metadata.json", R"({"hashes": [1, 2]})");
  auto cache = MakeCache();
  EXPECT_EQ(List(cache.get()), CacheEntries());
  EXPECT_EQ(Get(cache.get(), hash),
            CacheResult(UnpackerError::kCacheEntryNotFound));
  // The deletion ran on the cache sequence, and this waits for it before the file is checked.
  RunUntilIdle();
  EXPECT_FALSE(base::PathExists(cache_dir().AppendUtf8(hash)));
}

TEST_F(CrxCacheTest, RemoveIfNotComparesAppIdsExactly) {
  auto cache = MakeCache();
  const auto [a, a_hash] = Package("a");
  const auto [b, b_hash] = Package("b");
  Put(cache.get(), a, "{app-a}", a_hash);
  Put(cache.get(), b, "{app-b}", b_hash);

  // Case differs, so "{app-a}" is not kept and its package file goes.
  RemoveIfNot(cache.get(), {"{APP-A}", "{app-b}"});
  EXPECT_EQ(List(cache.get()), Entries({{"{app-b}", b_hash}}));
  EXPECT_FALSE(base::PathExists(cache_dir().AppendUtf8(a_hash)));

  // An empty keep list removes every app's packages.
  RemoveIfNot(cache.get(), {});
  EXPECT_EQ(List(cache.get()), CacheEntries());
  EXPECT_FALSE(base::PathExists(cache_dir().AppendUtf8(b_hash)));
}

TEST_F(CrxCacheTest, WithoutAFolderNothingIsStored) {
  // No folder selects the null implementation, which answers every lookup and put with
  // kCrxCacheNotProvided.
  auto cache = base::MakeRefCounted<CrxCache>(std::nullopt);
  const auto [file, hash] = Package("p");
  EXPECT_EQ(Put(cache.get(), file, "app", hash),
            CacheResult(UnpackerError::kCrxCacheNotProvided));
  EXPECT_EQ(Get(cache.get(), hash),
            CacheResult(UnpackerError::kCrxCacheNotProvided));
  EXPECT_EQ(List(cache.get()), CacheEntries());
  // The refused put left the downloaded file where it was.
  EXPECT_TRUE(base::PathExists(file));
}

}  // namespace
}  // namespace update_client
