// Puff then huff of 100 MiB of deflate streams, against zlib's inflate then
// deflate of the same streams.

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "benchmark/benchmark.h"
#include "puffdiff/src/bit_reader.h"
#include "puffdiff/src/bit_writer.h"
#include "puffdiff/src/huffer.h"
#include "puffdiff/src/puff_reader.h"
#include "puffdiff/src/puff_writer.h"
#include "puffdiff/src/puffer.h"
#include "puffdiff/src/test_util.h"

namespace {

using puffdiff::test::Bytes;

// Target volume per benchmark iteration; the corpus is replayed until it passes this.
constexpr size_t kTotalDeflateBytes = 100 * 1024 * 1024;

// Built once and shared by every benchmark. deflate_bytes is the sum of the compressed sizes of
// the six streams.
struct Corpus {
  // Distinct streams; each is processed `repeat` times to reach 100 MiB.
  std::vector<Bytes> originals;
  std::vector<Bytes> deflates;
  size_t repeat = 0;
  size_t deflate_bytes = 0;
};

const Corpus& GetCorpus() {
  // The lambda runs on the first call only, as for any function-local static. The heap object is
  // never deleted, so it lasts until process exit.
  static const Corpus* corpus = [] {
    auto* c = new Corpus;
    const int kLevels[] = {1, 6, 9};
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      Bytes data = puffdiff::test::TextLike(1 << 20, seed);
      // A stretch of incompressible bytes gives stored blocks too.
      Bytes noise = puffdiff::test::RandomBytes(64 * 1024, seed);
      data.insert(data.begin() + 4096, noise.begin(), noise.end());
      // seed % 3 picks levels 6, 9, 1, 6, 9, 1 for seeds 1 to 6, so each level is used twice.
      c->deflates.push_back(puffdiff::test::ZlibDeflate(data, kLevels[seed % 3],
                                                        Z_DEFAULT_STRATEGY));
      c->deflate_bytes += c->deflates.back().size();
      c->originals.push_back(std::move(data));
    }
    // Integer division plus one rounds up, so repeat times deflate_bytes is always above 100 MiB;
    // 3 MiB of streams gives 34 repeats.
    c->repeat = kTotalDeflateBytes / c->deflate_bytes + 1;
    return c;
  }();
  return *corpus;
}

// Puffs every stream and, when `huff`, huffs it back.
void PuffAndMaybeHuff(benchmark::State& state, bool huff) {
  const Corpus& corpus = GetCorpus();
  // 8 MiB of puff and 2 MiB of output must hold any stream in the corpus. A puff that does not fit
  // fails and ends the benchmark with an error.
  Bytes puff(8 << 20);
  Bytes out(2 << 20);
  puffdiff::Puffer puffer;
  puffdiff::Huffer huffer;
  for (auto _ : state) {
    for (size_t r = 0; r < corpus.repeat; ++r) {
      for (const Bytes& deflate : corpus.deflates) {
        // Reader and writers are rebuilt for each stream, so each one starts at offset 0 of the
        // shared buffers.
        puffdiff::BufferBitReader reader(deflate.data(), deflate.size());
        puffdiff::BufferPuffWriter writer(puff.data(), puff.size());
        if (!puffer.PuffDeflate(&reader, &writer)) {
          state.SkipWithError("puff failed");
          return;
        }
        if (!huff) {
          continue;
        }
        // Reads back only the writer.Size() bytes just written, not the whole buffer.
        puffdiff::BufferPuffReader puff_reader(puff.data(), writer.Size());
        // The bit writer's capacity is exactly the original stream's size.
        puffdiff::BufferBitWriter bit_writer(out.data(), deflate.size());
        if (!huffer.HuffDeflate(&puff_reader, &bit_writer)) {
          state.SkipWithError("huff failed");
          return;
        }
      }
    }
  }
  // Counts compressed input bytes, so all three benchmarks report throughput over the same deflate
  // volume.
  state.SetBytesProcessed(static_cast<int64_t>(
      state.iterations() * corpus.repeat * corpus.deflate_bytes));
}

void BM_PuffHuff(benchmark::State& state) { PuffAndMaybeHuff(state, true); }

// The puffing half alone, to tell where the time of the round trip goes.
void BM_Puff(benchmark::State& state) { PuffAndMaybeHuff(state, false); }

void BM_ZlibInflateDeflate(benchmark::State& state) {
  const Corpus& corpus = GetCorpus();
  Bytes inflated(2 << 20);
  Bytes out(2 << 20);
  for (auto _ : state) {
    for (size_t r = 0; r < corpus.repeat; ++r) {
      for (size_t i = 0; i < corpus.deflates.size(); ++i) {
        const Bytes& stream = corpus.deflates[i];
        uLongf size = inflated.size();
        z_stream in = {};
        // Window bits of -15 select raw deflate with no zlib header or trailer.
        inflateInit2(&in, -15);
        in.next_in = const_cast<uint8_t*>(stream.data());
        in.avail_in = static_cast<uInt>(stream.size());
        in.next_out = inflated.data();
        in.avail_out = static_cast<uInt>(size);
        inflate(&in, Z_FINISH);
        size = in.total_out;
        inflateEnd(&in);

        z_stream de = {};
        // Recompresses at level 6 whatever level the stream was made with.
        deflateInit2(&de, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        de.next_in = inflated.data();
        de.avail_in = static_cast<uInt>(size);
        de.next_out = out.data();
        de.avail_out = static_cast<uInt>(out.size());
        deflate(&de, Z_FINISH);
        deflateEnd(&de);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(
      state.iterations() * corpus.repeat * corpus.deflate_bytes));
}

// One iteration each, since a single iteration already covers more than 100 MiB.
BENCHMARK(BM_PuffHuff)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Puff)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateDeflate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
