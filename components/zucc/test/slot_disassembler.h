#ifndef COMPONENTS_ZUCC_TEST_SLOT_DISASSEMBLER_H_
#define COMPONENTS_ZUCC_TEST_SLOT_DISASSEMBLER_H_

// A toy executable for exercising reference correction: every 8-byte slot
// starts with a little-endian u32 that points at an offset of the same
// image. One reference type, type tag 0, pool 0, width 4.

#include <string>
#include <vector>

#include "components/zucc/disassembler.h"

namespace zucc::test {

class SlotDisassembler : public Disassembler {
 public:
  explicit SlotDisassembler(ByteView image) { Parse(image); }

  ExecutableType GetExecutableType() const override { return kExeTypeNoOp; }
  std::string GetExecutableTypeName() const override { return "slots"; }
  std::vector<ReferenceType> MakeReferenceTypes() const override;

 protected:
  bool Parse(ByteView image) override;
};

// The image of slots pointing at `targets`, the other bytes 0x5A.
std::vector<uint8_t> MakeSlots(const std::vector<uint32_t>& targets);

}  // namespace zucc::test

#endif  // COMPONENTS_ZUCC_TEST_SLOT_DISASSEMBLER_H_
