#include "components/zucc/image_types.h"

namespace zucc {

bool IsKnownExecutableType(uint32_t code) {
  switch (code) {
    case kExeTypeNoOp:
    case kExeTypeWin32X86:
    case kExeTypeWin32X64:
    case kExeTypeElfX86:
    case kExeTypeElfX64:
    case kExeTypeElfAArch32:
    case kExeTypeElfAArch64:
    case kExeTypeZtf:
    case kExeTypeDex:
      return true;
    default:
      return false;
  }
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
