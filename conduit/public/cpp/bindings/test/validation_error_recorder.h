#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_TEST_VALIDATION_ERROR_RECORDER_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_TEST_VALIDATION_ERROR_RECORDER_H_

// Records, for its lifetime, the validation errors reported in the log
// instead of writing them out. One recorder at a time per process.

#include <string>
#include <vector>

namespace conduit::test {

class ValidationErrorRecorder {
 public:
  ValidationErrorRecorder();
  ValidationErrorRecorder(const ValidationErrorRecorder&) = delete;
  ValidationErrorRecorder& operator=(const ValidationErrorRecorder&) = delete;
  ~ValidationErrorRecorder();

  // Each report as "<error name>" or "<error name> (<detail>)".
  const std::vector<std::string>& reports() const { return reports_; }
  // The error names alone.
  std::vector<std::string> names() const;
  void clear() { reports_.clear(); }

 private:
  std::vector<std::string> reports_;
};

}  // namespace conduit::test

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_TEST_VALIDATION_ERROR_RECORDER_H_
