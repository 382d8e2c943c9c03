/*
 * A process-wide registry of histograms by 64-bit name hash and of bucket layouts by content. It
 * is created on first registration and guarded by one lock. Registering keeps the first object for
 * a hash or layout and deletes later duplicates, so callers must use the returned pointer. Lookups
 * and listings first import histograms that other processes placed in the process store, then read
 * under the lock. The text dump lists every histogram whose name matches a query, sorted by name.
 */
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/at_exit.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/metrics/bucket_layout.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

struct LayoutHash {
  size_t operator()(const BucketLayout* layout) const {
    return layout->checksum();
  }
};

struct LayoutEqual {
  bool operator()(const BucketLayout* a, const BucketLayout* b) const {
    // The checksum compare runs first; the boundaries decide only when the checksums match.
    return a->checksum() == b->checksum() && a->boundaries() == b->boundaries();
  }
};

// Owns one copy of every distinct layout.
class BucketLayoutRegistry {
 public:
  BucketLayoutRegistry() { layouts_.max_load_factor(1.0f); }
  BucketLayoutRegistry(const BucketLayoutRegistry&) = delete;
  BucketLayoutRegistry& operator=(const BucketLayoutRegistry&) = delete;
  // The registry owns every stored layout and deletes each one when destroyed.
  virtual ~BucketLayoutRegistry() { ReleaseAll(); }

  virtual const BucketLayout* Register(BucketLayout* layout) {
    // When an equal layout is already present, insert keeps it and returns it, and RegisterLayout
    // then deletes the one passed in.
    return *layouts_.insert(layout).first;
  }
  virtual std::vector<const BucketLayout*> List() const {
    return {layouts_.begin(), layouts_.end()};
  }
  virtual void ReleaseAll() {
    for (BucketLayout* layout : layouts_) delete layout;
    layouts_.clear();
  }

 private:
  std::unordered_set<BucketLayout*, LayoutHash, LayoutEqual> layouts_;
};

struct Recorder {
  std::unordered_map<uint64_t, HistogramBase*> histograms;
  BucketLayoutRegistry layouts;
};

Lock& RecorderLock() {
  // The lock is heap-allocated and never deleted, so it has no destructor to run at exit.
  static Lock* const lock = new Lock();
  return *lock;
}

// Guarded by RecorderLock().
Recorder* g_recorder = nullptr;
bool g_exit_dump_arranged = false;

int VerboseLevel() {
  return logging::GetVerboseLevelForFile(__FILE__, sizeof(__FILE__));
}

void DumpAtExit(void*) {
  std::string text;
  // An empty query matches every name.
  StatisticsRecorder::WriteAllAsText("", &text);
  VLOG(1) << text;
}

// Under RecorderLock().
Recorder& EnsureRecorder() {
  if (!g_recorder) {
    g_recorder = new Recorder();
    // The exit dump is arranged at most once. It happens only when verbose logging for this file
    // is on at the moment the recorder is first created.
    if (!g_exit_dump_arranged && VerboseLevel() > 0) {
      g_exit_dump_arranged = true;
      ExitCallbackRegistry::RegisterCallback(&DumpAtExit, nullptr);
    }
  }
  return *g_recorder;
}

// Histograms that other processes added to the process's segment become
// visible before any lookup; no recorder lock is held meanwhile.
void ImportStoredHistograms() {
  if (ProcessHistogramStore* store = ProcessHistogramStore::Current()) {
    store->ImportNewHistograms();
  }
}

}  // namespace

HistogramBase* StatisticsRecorder::RegisterHistogram(HistogramBase* histogram) {
  CHECK(histogram);
  const uint64_t hash = histogram->NameHash();
  HistogramBase* registered;
  {
    AutoLock lock(RecorderLock());
    // operator[] inserts a null entry for a new hash, which is then filled; an existing entry is
    // kept, so the first registration wins.
    HistogramBase*& entry = EnsureRecorder().histograms[hash];
    if (!entry) {
      entry = histogram;
    }
    registered = entry;
  }
  if (registered != histogram) {
    // The losing histogram is deleted after the lock is released.
    delete histogram;
  }
  return registered;
}

const BucketLayout* StatisticsRecorder::RegisterLayout(BucketLayout* layout) {
  CHECK(layout);
  const BucketLayout* registered;
  {
    AutoLock lock(RecorderLock());
    registered = EnsureRecorder().layouts.Register(layout);
  }
  if (registered != layout) {
    delete layout;
  }
  return registered;
}

HistogramBase* StatisticsRecorder::LookUpHistogram(uint64_t name_hash) {
  // The import runs before the recorder lock is taken.
  ImportStoredHistograms();
  AutoLock lock(RecorderLock());
  // Before any registration there is no recorder and nothing to find.
  if (!g_recorder) {
    return nullptr;
  }
  auto it = g_recorder->histograms.find(name_hash);
  return it == g_recorder->histograms.end() ? nullptr : it->second;
}

std::vector<HistogramBase*> StatisticsRecorder::ListHistograms(
    bool include_persistent, uint16_t excluded_flags) {
  ImportStoredHistograms();
  std::vector<HistogramBase*> list;
  AutoLock lock(RecorderLock());
  if (!g_recorder) {
    return list;
  }
  for (const auto& [hash, histogram] : g_recorder->histograms) {
    const uint16_t flags = histogram->flags();
    // Persistent histograms are skipped unless asked for, and any bit shared with excluded_flags
    // excludes a histogram too.
    if (!include_persistent && (flags & HistogramBase::kPersistentFlag)) {
      continue;
    }
    if (flags & excluded_flags) {
      continue;
    }
    list.push_back(histogram);
  }
  return list;
}

std::vector<const BucketLayout*> StatisticsRecorder::ListLayouts() {
  AutoLock lock(RecorderLock());
  if (!g_recorder) {
    return {};
  }
  return g_recorder->layouts.List();
}

size_t StatisticsRecorder::HistogramCount() {
  AutoLock lock(RecorderLock());
  return g_recorder ? g_recorder->histograms.size() : 0;
}

bool StatisticsRecorder::ShouldRecord(uint32_t) {
  // No name filter exists in this program.
  return true;
}

void StatisticsRecorder::WriteAllAsText(std::string_view query,
                                        std::string* out) {
  if (query.empty()) {
    *out += "Collections of all histograms\n";
  } else {
    *out += "Collections of histograms for ";
    *out += query;
    *out += "\n";
  }
  // Includes persistent histograms and excludes any with flag bit 0x80 set.
  std::vector<HistogramBase*> list = ListHistograms(true, 0x80);
  // find of an empty query returns 0, never npos, so an empty query keeps every histogram.
  std::erase_if(list, [query](HistogramBase* histogram) {
    return histogram->name().find(query) == std::string_view::npos;
  });
  // Sorting by name makes the text order independent of the hash map's order.
  std::sort(list.begin(), list.end(), [](HistogramBase* a, HistogramBase* b) {
    return a->name() < b->name();
  });
  for (HistogramBase* histogram : list) {
    histogram->WriteText(out);
    *out += "\n";
  }
}

}  // namespace base
