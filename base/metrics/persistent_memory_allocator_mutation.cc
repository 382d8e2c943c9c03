// Feeds mutated persistent segments (as a crashed or hostile process would
// leave them) to every reader of the segment format: the allocator in each
// access mode, iteration, the histogram store and the sample maps.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/metrics/bucket_layout.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_histogram_store.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_set.h"
#include "base/metrics/statistics_recorder.h"
#include "base/test/mutation/mutator.h"

namespace base {
namespace {

// Size of each generated corpus segment: 16 KiB, held as 2048 uint64_t words so it is 8-aligned.
constexpr size_t kCorpusSegmentSize = 16 * 1024;
constexpr uint32_t kPlainType = 0x77;

// Log handler installed by main; it ignores its arguments and answers true for every message.
bool DropLogLines(logging::LogSeverity, const char*, int, size_t,
                  const std::string&) {
  return true;
}

// The four bytes of value in memory order; main builds its word tokens with it.
std::string Bytes(uint32_t value) {
  return std::string(reinterpret_cast<const char*>(&value), 4);
}

// Reads every listed record and rebuilds every histogram it can.
void ExerciseStore(SegmentHistogramStore& store) {
  PersistentMemoryAllocator* allocator = store.allocator();
  allocator->SegmentName();
  SegmentIterator iterator(allocator);
  uint32_t type = 0;
  size_t usable = 0;
  // Volatile so the reads in the loop are kept: a store to a volatile object cannot be dropped,
  // and the sum needs both loaded bytes.
  volatile uint8_t sink = 0;
  std::vector<std::unique_ptr<HistogramBase>> histograms;
  while (const SegmentRef ref = iterator.Next(&type, &usable)) {
    if (auto* data = static_cast<const uint8_t*>(
            allocator->GetRecordData(ref, type, usable))) {
      // Touches both ends of the data range GetRecordData vouched for, so a check that let a
      // record run past the segment would read out of bounds here.
      sink = sink + data[0] + data[usable - 1];
    }
    // Only records of the histogram type are rebuilt; a null answer from LoadStoredHistogram is
    // skipped.
    if (type == kHistogramRecordType) {
      if (std::unique_ptr<HistogramBase> loaded =
              store.LoadStoredHistogram(ref)) {
        histograms.push_back(std::move(loaded));
      }
    }
  }
  for (const std::unique_ptr<HistogramBase>& histogram : histograms) {
    // Each rebuilt histogram is read and then written; 70000 lies far above the 1..1000 range the
    // corpus histograms use.
    histogram->CopyAllSamples()->SumOfCounts();
    histogram->Add(3);
    histogram->Add(70000);
    histogram->TakeDelta();
    histogram->name();
  }
  // New records, a new histogram and a sample map still work or are
  // refused quietly.
  if (const SegmentRef ref = allocator->Allocate(24, kPlainType)) {
    allocator->AddToIterableList(ref);
  }
  SegmentRef made = 0;
  const BucketLayout* layout =
      StatisticsRecorder::RegisterLayout(MakeExponentialLayout(1, 100, 8));
  if (std::unique_ptr<HistogramBase> fresh = store.NewStoredHistogram(
          HISTOGRAM, "Mutation.New", HistogramNameHash("Mutation.New"), 1, 100,
          layout, 0, &made)) {
    fresh->Add(5);
    store.CommitStoredHistogram(made, true);
  }
  SampleSetHeader header;
  PersistentSampleMap map(HistogramNameHash("Mutation.Sparse"),
                          store.sparse_records(), &header);
  map.Record(11, 1);
  map.SumOfCounts();
}

void Target(std::string_view input) {
  // Whole 8-byte words only, at most kMaxSize: an input of 1003 bytes gives 1000, so the copy fits
  // the uint64_t vector exactly.
  const size_t size =
      std::min(input.size(), PersistentMemoryAllocator::kMaxSize) & ~size_t{7};
  // Shorter than the 64-byte header: there is nothing to open.
  if (size < PersistentMemoryAllocator::kHeaderSize) return;
  std::vector<uint64_t> memory(size / 8);
  std::memcpy(memory.data(), input.data(), size);
  {
    // The read-only pass comes first; page size 0 stands for the whole size, and each listed
    // record's data pointer is round-tripped through ReferenceOf.
    PersistentMemoryAllocator reader(memory.data(), size, 0, 0, "",
                                     kSegmentReadOnly);
    reader.SegmentName();
    reader.IsCorrupt();
    SegmentIterator iterator(&reader);
    uint32_t type = 0;
    size_t usable = 0;
    while (const SegmentRef ref = iterator.Next(&type, &usable)) {
      reader.GetRecordData(ref, type, usable);
      reader.ReferenceOf(reader.GetRecordData(ref, 0, 1), type);
    }
  }
  // Each writable mode gets a fresh copy of the input, because the previous pass may have
  // allocated, listed, set the corrupt bit or, with kSegmentReadWrite on a blank input,
  // initialised the header.
  for (SegmentAccess access : {kSegmentExisting, kSegmentReadWrite}) {
    std::memcpy(memory.data(), input.data(), size);
    SegmentHistogramStore store(std::make_unique<PersistentMemoryAllocator>(
        memory.data(), size, 0, 0, "", access));
    ExerciseStore(store);
  }
}

// Valid segments: named and not, with whole-segment and small pages, plain
// records, bucketed histograms (one bucket used, several used) and sparse
// ones.
std::vector<std::string> MakeCorpus() {
  std::vector<std::string> corpus;
  // Page size 0 with a name, and 1024-byte pages without one, so both layouts appear in the
  // corpus.
  for (size_t page_size : {size_t{0}, size_t{1024}}) {
    std::vector<uint64_t> memory(kCorpusSegmentSize / 8);
    {
      auto owned = std::make_unique<PersistentMemoryAllocator>(
          memory.data(), kCorpusSegmentSize, page_size, 9,
          page_size ? "" : "corpus", kSegmentReadWrite);
      SegmentHistogramStore store(std::move(owned));
      PersistentMemoryAllocator* allocator = store.allocator();
      // Six listed plain records with 8, 48, 88, 128, 168 and 208 data bytes.
      for (int i = 0; i < 6; ++i) {
        const SegmentRef ref = allocator->Allocate(8 + i * 40, kPlainType);
        allocator->AddToIterableList(ref);
      }
      const BucketLayout* layout = StatisticsRecorder::RegisterLayout(
          MakeExponentialLayout(1, 1000, 10));
      for (const char* name : {"Corpus.One", "Corpus.Many"}) {
        SegmentRef ref = 0;
        std::unique_ptr<HistogramBase> histogram = store.NewStoredHistogram(
            HISTOGRAM, name, HistogramNameHash(name), 1, 1000, layout, 1, &ref);
        histogram->Add(4);
        // Index 7 is the first letter after "Corpus.", so only Corpus.Many gets a second sample
        // and a delta.
        if (name[7] == 'M') {
          histogram->Add(400);
          histogram->TakeDelta();
        }
        store.CommitStoredHistogram(ref, true);
      }
      SegmentRef ref = 0;
      std::unique_ptr<HistogramBase> sparse = store.NewStoredHistogram(
          SPARSE_HISTOGRAM, "Corpus.Sparse", HistogramNameHash("Corpus.Sparse"),
          0, 0, nullptr, 0, &ref);
      sparse->Add(-1);
      sparse->Add(99);
      sparse->Add(99);
      store.CommitStoredHistogram(ref, true);
    }
    // Only the used part and a little room: mutations then reach the end.
    std::string image(reinterpret_cast<const char*>(memory.data()),
                      kCorpusSegmentSize);
    uint32_t free_pointer;
    // The free pointer sits at byte 40 of the header.
    std::memcpy(&free_pointer, image.data() + 40, 4);
    corpus.push_back(image);
    // The free pointer plus 256, rounded down to a multiple of 8: a free pointer of 5000 gives a
    // 5256-byte image. With the full images this makes four inputs.
    corpus.push_back(image.substr(0, (free_pointer + 256) & ~7u));
  }
  return corpus;
}

}  // namespace
}  // namespace base

int main(int argc, char** argv) {
  logging::InstallLogMessageHandler(&base::DropLogLines);
  std::vector<std::string> tokens;
  // Each word becomes its four bytes; the first three equal the segment, record and skipped
  // cookies, 48 and 64 equal kListHead and kHeaderSize, and 0xFFFFFFFF equals kTypeTransitional.
  for (uint32_t word :
       {0x408305DCu, 0xC8799269u, 0x4B594F52u, 0xF1645913u, 0xBCEA225Bu,
        0x53215531u, 0x8FE6A6A0u, 0xFFFFFFFFu, 48u, 64u, 0u}) {
    tokens.push_back(base::Bytes(word));
  }
  return base::test::MutationDriverMain(argc, argv, "persistent_segment",
                                        base::MakeCorpus(), &base::Target,
                                        tokens);
}
