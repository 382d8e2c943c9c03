#include "components/zucc/image_types.h"

namespace zucc {

bool IsKnownExecutableType(uint32_t code) {
  // The codes that carry version 1 are exactly those with a disassembler.
  return ElementVersionOf(static_cast<ExecutableType>(code)) == 1 ||
         code == kExeTypeZtf || code == kExeTypeDex;
}

uint16_t ElementVersionOf(ExecutableType type) {
  switch (type) {
    case kExeTypeNoOp:
    case kExeTypeWin32X86:
    case kExeTypeWin32X64:
    case kExeTypeElfX86:
    case kExeTypeElfX64:
    case kExeTypeElfAArch32:
    case kExeTypeElfAArch64:
      return 1;
    default:
      return 0xFFFF;
  }
}

}  // namespace zucc
