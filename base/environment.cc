#include "base/environment.h"

#include <windows.h>

#include "base/string_util.h"
#include "base/utf_string_conversions.h"

namespace base {
namespace {

// The largest value GetEnvironmentVariableW can return, plus its NUL.
constexpr DWORD kValueCapacity = 32767;

std::optional<std::string> ReadVar(std::string_view name) {
  const std::wstring wide_name = Utf8ToWide(name);
  std::wstring buffer(kValueCapacity, L'\0');
  const DWORD count = ::GetEnvironmentVariableW(wide_name.c_str(),
                                                buffer.data(), kValueCapacity);
  // 0 is both "missing" and "empty"; a count at or above the capacity is
  // the size a value that did not fit would need.
  if (count == 0 || count >= kValueCapacity) return std::nullopt;
  buffer.resize(count);
  return WideToUtf8(buffer);
}

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> GetVar(std::string_view name) override {
    if (std::optional<std::string> value = ReadVar(name)) return value;
    if (name.empty()) return std::nullopt;
    const char first = name[0];
    if (first >= 'a' && first <= 'z') return ReadVar(ToUpperAscii(name));
    if (first >= 'A' && first <= 'Z') return ReadVar(ToLowerAscii(name));
    return std::nullopt;
  }

  bool SetVar(std::string_view name, std::string_view value) override {
    return ::SetEnvironmentVariableW(Utf8ToWide(name).c_str(),
                                     Utf8ToWide(value).c_str()) != 0;
  }

  bool UnSetVar(std::string_view name) override {
    return ::SetEnvironmentVariableW(Utf8ToWide(name).c_str(), nullptr) != 0;
  }
};

}  // namespace

std::unique_ptr<Environment> Environment::Create() {
  return std::make_unique<ProcessEnvironment>();
}

}  // namespace base
