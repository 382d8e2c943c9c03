// Feeds mutated zucc patches to the reader and the in-memory apply, and the
// parsed elements to reference correction over toy slot images.

#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/logging.h"
#include "base/test/mutation/mutator.h"
#include "components/zucc/patch_reader.h"
#include "components/zucc/test/patch_writer.h"
#include "components/zucc/test/slot_disassembler.h"
#include "components/zucc/zucc_apply.h"

namespace zucc {
namespace {

using test::Bytes;

// Large enough to be interesting, small enough that a patch which asks for
// a bigger new image is only parsed.
constexpr uint32_t kMaxNewSize = 4 << 20;

const Bytes& OldImage() {
  static const Bytes image = [] {
    std::vector<uint32_t> targets;
    for (uint32_t i = 0; i < 256; ++i) targets.push_back((i * 40) % 2048);
    return test::MakeSlots(targets);
  }();
  return image;
}

std::string ToString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Corpus() {
  const Bytes& old_image = OldImage();
  const ByteView old_view(old_image.data(), old_image.size());
  std::vector<std::string> corpus;

  // New: a fresh head, two moved runs with changed bytes, a fresh tail.
  Bytes new_image(40, 0x11);
  new_image.insert(new_image.end(), old_image.begin() + 512,
                   old_image.begin() + 1024);
  new_image.insert(new_image.end(), old_image.begin(), old_image.begin() + 300);
  new_image.push_back(0x77);
  for (size_t i = 45; i < new_image.size(); i += 37) new_image[i] ^= 0x5C;
  const ByteView new_view(new_image.data(), new_image.size());
  test::PatchSpec raw =
      test::MakeRawPatch(old_view, new_view, {{512, 40, 512}, {0, 552, 300}});
  corpus.push_back(ToString(test::WritePatch(raw)));

  // The same with reference deltas and extra targets.
  test::PatchSpec refs = raw;
  refs.elements[0].reference_deltas = {0, 1, -1, 2, 0, 0, -3, 5};
  refs.elements[0].extra_targets = {{0, {3, 9, 700}}, {4, {1}}};
  corpus.push_back(ToString(test::WritePatch(refs)));

  // Two elements over overlapping old regions.
  test::PatchSpec two = raw;
  test::ElementSpec first =
      test::MakeRawPatch(old_view, {new_image.data(), 300}, {{10, 20, 280}})
          .elements[0];
  test::ElementSpec second =
      test::MakeRawPatch(old_view,
                         {new_image.data() + 300, new_image.size() - 300},
                         {{600, 0, 200}, {100, 250, 50}})
          .elements[0];
  second.new_offset = 300;
  two.elements = {first, second};
  corpus.push_back(ToString(test::WritePatch(two)));

  // A recognised type without a disassembler, and an empty patch.
  test::PatchSpec ztf = raw;
  ztf.elements[0].exe_type = kExeTypeZtf;
  corpus.push_back(ToString(test::WritePatch(ztf)));
  test::PatchSpec empty;
  corpus.push_back(ToString(test::WritePatch(empty)));
  return corpus;
}

void Target(std::string_view input) {
  const ByteView patch(reinterpret_cast<const uint8_t*>(input.data()),
                       input.size());
  std::optional<ZuccPatchReader> reader = ZuccPatchReader::Create(patch);
  if (!reader || reader->new_size() > kMaxNewSize) return;
  const Bytes& old_image = OldImage();
  const ByteView old_view(old_image.data(), old_image.size());
  Bytes new_image(reader->new_size());
  const ZuccStatus status =
      ApplyImagePatch(old_view, *reader, {new_image.data(), new_image.size()});
  CHECK(status == ZuccStatus::kSuccess ||
        status == ZuccStatus::kInvalidOldImage ||
        status == ZuccStatus::kInvalidNewImage || status == ZuccStatus::kFatal);
  if (status == ZuccStatus::kInvalidOldImage) return;

  // Reference correction with whatever the copy passes left in the new
  // image: hostile equivalences, deltas and extra targets against real
  // references.
  for (const ElementPatchReader& element : reader->elements()) {
    const ImageRegion& o = element.old_element().region;
    const ImageRegion& n = element.new_element().region;
    const ByteView old_element = old_view.sub(o.offset, o.size);
    const MutableByteView new_element =
        MutableByteView(new_image.data(), new_image.size())
            .sub(n.offset, n.size);
    test::SlotDisassembler old_disassembler(old_element);
    test::SlotDisassembler new_disassembler(new_element);
    CorrectReferences(old_disassembler, new_disassembler, old_element, element,
                      new_element);
  }
}

}  // namespace
}  // namespace zucc

int main(int argc, char** argv) {
  // Refusals are the common case here; their lines (and stack traces) would
  // only slow the run.
  logging::SetMinimumLogLevel(logging::LOGGING_FATAL);
  return base::test::MutationDriverMain(
      argc, argv, "zucc_apply", zucc::Corpus(), &zucc::Target,
      {std::string("Zucc"), std::string("NoOp"), std::string("ZTF "),
       std::string("\xFF\xFF\xFF\xFF\x0F"), std::string("\x80")});
}
