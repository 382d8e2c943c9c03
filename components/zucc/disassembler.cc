/*
 * Forwards the ReferenceType factory calls to the stored factories and implements
 * MakeDisassembler, which turns an executable type code into a freshly made disassembler and
 * parses it before handing it out.
 */
#include "components/zucc/disassembler.h"

#include <utility>

#include "components/zucc/disassembler_elf.h"
#include "components/zucc/disassembler_win32.h"

namespace zucc {

std::unique_ptr<ReferenceReader> ReferenceType::MakeReader(
    Disassembler& disassembler, ImageOffset lower, ImageOffset upper) const {
  return reader_factory(disassembler, lower, upper);
}

std::unique_ptr<ReferenceReader> ReferenceType::MakeReader(
    Disassembler& disassembler) const {
  // Spans the bytes that Parse kept, which can be fewer than the view passed to MakeDisassembler,
  // so a whole-image reader never reaches past the trimmed image.
  return MakeReader(disassembler, 0,
                    static_cast<ImageOffset>(disassembler.size()));
}

std::unique_ptr<ReferenceWriter> ReferenceType::MakeWriter(
    Disassembler& disassembler, MutableByteView image) const {
  return writer_factory(disassembler, image);
}

std::unique_ptr<ReferenceMixer> ReferenceType::MakeMixer(
    Disassembler& disassembler, ByteView old_image, ByteView new_image) const {
  // The mixer factory is optional, so a type without one gives null and callers must check it.
  if (!mixer_factory) return nullptr;
  return mixer_factory(disassembler, old_image, new_image);
}

bool NoOpDisassembler::Parse(ByteView image) {
  image_ = image;
  return true;
}

std::unique_ptr<Disassembler> MakeDisassembler(ByteView image,
                                               ExecutableType type) {
  std::unique_ptr<Disassembler> disassembler;
  switch (type) {
    case kExeTypeNoOp:
      disassembler = std::make_unique<NoOpDisassembler>();
      break;
    case kExeTypeWin32X86:
      disassembler = std::make_unique<PeDisassemblerX86>();
      break;
    case kExeTypeWin32X64:
      disassembler = std::make_unique<PeDisassemblerX64>();
      break;
    case kExeTypeElfX86:
      disassembler = std::make_unique<ElfDisassemblerX86>();
      break;
    case kExeTypeElfX64:
      disassembler = std::make_unique<ElfDisassemblerX64>();
      break;
    case kExeTypeElfAArch32:
      disassembler = std::make_unique<ElfDisassemblerAArch32>();
      break;
    case kExeTypeElfAArch64:
      disassembler = std::make_unique<ElfDisassemblerAArch64>();
      break;
    default:
      // The executable disassemblers join here as they are written.
      return nullptr;
  }
  // Parse runs here, once, so any disassembler a caller receives has already parsed successfully;
  // a failed parse drops the object and gives null.
  if (!disassembler->Parse(image)) return nullptr;
  return disassembler;
}

}  // namespace zucc
