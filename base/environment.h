#ifndef BASE_ENVIRONMENT_H_
#define BASE_ENVIRONMENT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Access to the current process's environment variables with UTF-8 names
// and values, behind an interface so that callers can be handed another
// implementation in tests.
//
// Reading never fails loudly: a variable that is missing, empty or longer
// than 32766 UTF-16 units reads as absent. Ill-formed UTF-8 in names or
// values becomes U+FFFD on the way to the system. The operations touch the
// process-wide environment block and may be called from any thread; they
// add no locking of their own.
class Environment {
 public:
  virtual ~Environment() = default;

  // The implementation over the process's own environment block.
  static std::unique_ptr<Environment> Create();

  // The value of `name`. When the exact name has no value and it starts
  // with an ASCII letter, the whole name is retried in the opposite case
  // of that letter (all upper-case for a lower-case start, all lower-case
  // for an upper-case start).
  virtual std::optional<std::string> GetVar(std::string_view name) = 0;

  // True when the system accepted the change.
  virtual bool SetVar(std::string_view name, std::string_view value) = 0;
  virtual bool UnSetVar(std::string_view name) = 0;
};

}  // namespace base

#endif  // BASE_ENVIRONMENT_H_
