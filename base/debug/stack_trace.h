#ifndef BASE_DEBUG_STACK_TRACE_H_
#define BASE_DEBUG_STACK_TRACE_H_

// StackTrace: up to 250 return addresses of the calling thread, captured
// when it is made, and their symbolized text. Symbols come from the debug
// help library, loaded on first use; without it the text holds only the
// addresses after a header line. Symbol look-ups are serialized process-wide.

#include <cstddef>
#include <iosfwd>
#include <string>

namespace base::debug {

class StackTrace {
 public:
  static constexpr size_t kMaxFrames = 250;

  // Captures at most `count` frames (capped at kMaxFrames).
  static StackTrace Capture(size_t count = kMaxFrames);

  const void* const* addresses() const { return frames_; }
  size_t count() const { return count_; }

  // One line per frame: "\t[module!]symbol [address+offset] (file:line)".
  std::string ToText() const;
  void WriteToStream(std::ostream& out) const;

 private:
  StackTrace() = default;

  const void* frames_[kMaxFrames] = {};
  size_t count_ = 0;
};

}  // namespace base::debug

#endif  // BASE_DEBUG_STACK_TRACE_H_
