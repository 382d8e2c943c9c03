#include "base/location.h"

#include <cstdio>
#include <cstring>

#include "base/string_number_conversions.h"

namespace base {
namespace {

// The prefix that every build path carries before the source root.
constexpr size_t kBuildPrefixLength = 6;

const char* StripBuildPrefix(const char* file_path) {
  if (!file_path) return nullptr;
  // A path shorter than the prefix cannot come from the build; keep it
  // whole rather than read past its end.
  if (strnlen(file_path, kBuildPrefixLength) < kBuildPrefixLength)
    return file_path;
  return file_path + kBuildPrefixLength;
}

}  // namespace

// Not inlined, so that the return address is inside the caller.
__attribute__((noinline)) Location Location::Current(const char* function_name,
                                                     const char* file_path,
                                                     int line) {
  return Location(function_name, StripBuildPrefix(file_path), line,
                  __builtin_return_address(0));
}

__attribute__((noinline)) Location Location::CurrentWithoutFunction(
    const char* file_path, int line) {
  return Location(nullptr, StripBuildPrefix(file_path), line,
                  __builtin_return_address(0));
}

std::string Location::ToString() const {
  if (function_name_ && file_name_) {
    std::string text = function_name_;
    text += '@';
    text += file_name_;
    text += ':';
    text += SignedIntToDecimalString(line_number_);
    return text;
  }
  char buffer[32];
  snprintf(buffer, sizeof(buffer), "pc:%p", program_counter_);
  return buffer;
}

}  // namespace base
