#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

// `Location` names a call site: the function, the source file (relative to
// the source root), the line and an address inside the calling function. It
// is a small value passed by value; it owns nothing, and its texts live for
// the whole process. Locations order by their program counter.
//
//   void PostSomething(const Location& from = FROM_HERE);
//   PostSomething(FROM_HERE);

#include <cstdint>
#include <string>

namespace base {

class Location {
 public:
  // The empty location: no function, no file, line -1, no program counter.
  Location() = default;
  Location(const Location&) = default;
  Location& operator=(const Location&) = default;

  static Location ConstructEmpty() { return Location(); }
  static Location CopyConstruct(const Location& other) { return other; }

  // The caller's location. `file_path` is a source path of the build, which
  // always starts with the 6 characters that lead from the build folder to
  // the source root ("../../"); they are dropped.
  static Location Current(const char* function_name = __builtin_FUNCTION(),
                          const char* file_path = __builtin_FILE(),
                          int line = __builtin_LINE());
  static Location CurrentWithoutFunction(
      const char* file_path = __builtin_FILE(), int line = __builtin_LINE());

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // "Function@file:line" when both texts are known, else "pc:<address>".
  std::string ToString() const;

  // Writes "function_name", "file_name" and "line_number" into a trace
  // dictionary (any type with Add(const char*, value)).
  template <typename TraceDictionary>
  void WriteAsTraceValue(TraceDictionary& dict) const {
    dict.Add("function_name", function_name_ ? function_name_ : "");
    dict.Add("file_name", file_name_ ? file_name_ : "");
    dict.Add("line_number", line_number_);
  }

  friend bool operator<(const Location& a, const Location& b) {
    return reinterpret_cast<uintptr_t>(a.program_counter_) <
           reinterpret_cast<uintptr_t>(b.program_counter_);
  }
  friend bool operator==(const Location& a, const Location& b) {
    return a.program_counter_ == b.program_counter_;
  }

 private:
  Location(const char* function_name, const char* file_name, int line,
           const void* program_counter)
      : function_name_(function_name),
        file_name_(file_name),
        line_number_(line),
        program_counter_(program_counter) {}

  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

}  // namespace base

#define FROM_HERE ::base::Location::Current()

#endif  // BASE_LOCATION_H_
