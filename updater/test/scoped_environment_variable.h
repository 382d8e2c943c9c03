#ifndef UPDATER_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_
#define UPDATER_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_

// Sets an environment variable of this process, and so of the workers it
// starts, while it lives; the variable is removed at the end.

#include <windows.h>

#include <string>

namespace updater::test {

class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const wchar_t* name, const std::wstring& value)
      : name_(name) {
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) =
      delete;
  ~ScopedEnvironmentVariable() { ::SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* const name_;
};

}  // namespace updater::test

#endif  // UPDATER_TEST_SCOPED_ENVIRONMENT_VARIABLE_H_
