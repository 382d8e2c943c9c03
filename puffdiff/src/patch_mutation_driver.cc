// Feeds mutated puffdiff patches to the applier over one old file. Every
// patch must end in a status, never a crash, a hang or a touch outside the
// buffers.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/test/mutation/mutator.h"
#include "puffdiff/src/memory_stream.h"
#include "puffdiff/src/patch_test_util.h"
#include "puffdiff/src/puffpatch.h"
#include "puffdiff/src/test_util.h"

namespace {

using puffdiff::test::Bytes;

const Bytes& OldFile() {
  static const Bytes* file = new Bytes(puffdiff::test::PatchFixtureOldFile());
  return *file;
}

std::map<int, uint64_t> g_statuses;

void Apply(std::string_view input) {
  Bytes out;
  puffdiff::PuffdiffStatus status = puffdiff::PuffPatch(
      std::make_unique<puffdiff::test::ReadStream>(&OldFile()),
      std::make_unique<puffdiff::MemoryStream>(&out),
      reinterpret_cast<const uint8_t*>(input.data()), input.size(), 1 << 20);
  ++g_statuses[status];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  for (const Bytes& patch : puffdiff::test::PatchFixtures()) {
    corpus.emplace_back(patch.begin(), patch.end());
  }
  int result = base::test::MutationDriverMain(argc, argv, "puffdiff_patch",
                                              corpus, Apply, {"PUF1", "Zucc"});
  for (const auto& [status, count] : g_statuses) {
    std::printf("puffdiff_patch: status %d: %llu\n", status,
                static_cast<unsigned long long>(count));
  }
  return result;
}
