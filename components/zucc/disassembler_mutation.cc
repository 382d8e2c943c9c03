// Feeds mutated executables to every executable disassembler: detection,
// reference extraction over the whole image and over sub-ranges, and
// writing the references back, also at locations moved near the end.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "components/zucc/disassembler.h"
#include "components/zucc/test/pe_builder.h"

namespace zucc {
namespace {

// Every detector is tried on every input, so bytes built for PE also reach the ELF parsers and the
// reverse.
constexpr ExecutableType kTypes[] = {
    kExeTypeWin32X86, kExeTypeWin32X64,   kExeTypeElfX86,
    kExeTypeElfX64,   kExeTypeElfAArch32, kExeTypeElfAArch64,
};

std::vector<std::string> Corpus() {
  std::vector<std::string> corpus;
  auto add = [&](const std::vector<uint8_t>& b) {
    corpus.emplace_back(b.begin(), b.end());
  };
  // Two synthetic PE seeds that share code, data and relocation list and differ only in width and
  // image base.
  for (bool x64 : {false, true}) {
    test::PeSpec recipe;
    recipe.x64 = x64;
    recipe.image_base = x64 ? 0x140000000ull : 0x400000;
    recipe.code = {0xE8, 0xFB, 0x00, 0, 0, 0x0F, 0x85, 0x10, 0,    0, 0, 0xFF,
                   0x15, 0xF0, 0x0F, 0, 0, 0x8B, 0x05, 0,    0x10, 0, 0};
    recipe.data = {0x00, 0x11, 0x40, 0x00, 0, 0, 0, 0, 0x10, 0x10, 0x40, 0};
    recipe.relocs = {0x2000, 0x2008, 0x1010, 0x2004};
    add(test::BuildPe(recipe));
  }
  for (const char* name :
       {"pe_x86_64_reloc.exe", "pe_x86_64_noreloc.exe", "pe_i686_reloc.exe",
        "pe_i686_noreloc.exe", "elf_x86_64.so"}) {
    std::ifstream in(std::string(ZUCC_TESTDATA_DIR) + "/" + name,
                     std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Test files that cannot be read come back empty and are left out of the seeds.
    if (!bytes.empty()) corpus.push_back(std::move(bytes));
  }
  return corpus;
}

void Target(std::string_view input) {
  const ByteView view(reinterpret_cast<const uint8_t*>(input.data()),
                      input.size());
  for (ExecutableType type : kTypes) {
    std::unique_ptr<Disassembler> d = MakeDisassembler(view, type);
    if (!d) continue;
    const auto size = static_cast<ImageOffset>(d->size());
    // Writers work on a private copy of the trimmed image, so the input stays unchanged for the
    // next type.
    std::vector<uint8_t> copy(d->image().begin(), d->image().end());
    const MutableByteView out(copy.data(), copy.size());
    for (const ReferenceType& rt : d->MakeReferenceTypes()) {
      auto writer = rt.MakeWriter(*d, out);
      auto reader = rt.MakeReader(*d);
      while (auto ref = reader->Next()) {
        writer->Put(*ref);
        // As a hostile equivalence would move it.
        writer->Put({size - (ref->location % 8), ref->target});
      }
      // Reads from a third of the image to three quarters of it, e.g. 0x200 to 0x480 for a
      // 0x600-byte image.
      auto ranged = rt.MakeReader(*d, size / 3, size - size / 4);
      while (ranged->Next()) {
      }
    }
  }
}

}  // namespace
}  // namespace zucc

int main(int argc, char** argv) {
  // Only fatal messages are logged, keeping the warnings parsers emit on malformed input out of
  // the run.
  logging::SetMinimumLogLevel(logging::LOGGING_FATAL);
  // Registers the seed corpus, the target and a list of short byte strings that include the header
  // signatures the parsers look for.
  return base::test::MutationDriverMain(
      argc, argv, "zucc_disassembler", zucc::Corpus(), &zucc::Target,
      {std::string("MZ"), std::string("PE\0\0", 4),
       std::string("\x7F"
                   "ELF"),
       std::string("\x0B\x01"), std::string("\x0B\x02"), std::string("\xE8"),
       std::string("\xFF\x15")});
}
