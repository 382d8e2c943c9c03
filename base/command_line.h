#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

// A program's command line in parsed form: the program, the switches and
// the plain arguments.
//
// The argument list is kept as [program, switch..., argument...]: switches
// are always inserted before the plain arguments, whatever order they were
// given in. A switch is an element that starts with "--", "-" or "/" and is
// longer than its prefix; its name (lower-cased, without prefix) runs up to
// the first "=", its value is the rest. After a plain "--" nothing is a
// switch any more. Lookups take lower-case names; a name with an upper-case
// letter is a programming error that stops the process.
//
// Parsing never fails: any text from outside gives some command line.
// Rendering writes text that parses back to the same command line: every
// argument is quoted as the Windows splitter needs, an empty plain argument
// as a pair of quotation marks; a switch text is written as it is unless it
// holds a blank or a quotation mark (then the whole element is quoted), and
// with its "=" even for an empty value when the text alone would read back
// differently (a bare prefix, or a blank at its end). The program follows
// the splitter's own rules for the first element.
//
// The special switch "single-argument", met while a whole text is parsed,
// takes the rest of the raw text (from one character after the switch) as
// the only plain argument, unsplit and unquoted.
//
// Not synchronised. The process-wide instance is made once at start-up
// (InitForCurrentProcess) and afterwards only read.

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"

namespace base {

class CommandLine {
 public:
  using StringVector = std::vector<std::wstring>;
  using SwitchMap = std::map<std::string, std::wstring, std::less<>>;

  // A command line with an empty program, no switches and no arguments.
  static CommandLine WithoutProgram();
  // The program (blanks at either end trimmed), no switches or arguments.
  static CommandLine FromProgram(const FilePath& program);
  static CommandLine FromArgv(int argc, const wchar_t* const* argv);
  static CommandLine FromString(std::wstring_view text);

  CommandLine(const CommandLine& other) = default;
  CommandLine& operator=(const CommandLine& other) = default;
  // The source is left as a command line without a program.
  CommandLine(CommandLine&& other) noexcept;
  CommandLine& operator=(CommandLine&& other) noexcept;
  ~CommandLine() = default;

  // Makes the process-wide instance from GetCommandLineW(); false when it
  // already exists.
  static bool InitForCurrentProcess();
  // The process-wide instance, or null before InitForCurrentProcess().
  static CommandLine* ForCurrentProcess();
  static bool IsCurrentProcessSet();

  // Replaces the contents with the parse of `text` as Windows splits a
  // command line; an all-blank text changes nothing.
  void ParseFromString(std::wstring_view text);
  // Replaces the contents with the parse of an argument array (element 0 is
  // the program).
  void InitFromArgv(const StringVector& argv);

  // The program (element 0 of the argument list).
  FilePath GetProgram() const;
  const std::wstring& GetProgramText() const { return argv_[0]; }

  bool HasSwitch(std::string_view name) const;
  // The same for a NUL-terminated name; null is fatal.
  bool HasSwitchNamed(const char* name) const;
  // Empty when the switch is absent or has no value.
  std::wstring GetSwitchValueNative(std::string_view name) const;
  // The value when it is all ASCII, else empty.
  std::string GetSwitchValueAscii(std::string_view name) const;
  // The value in UTF-8, or empty when it is not valid text.
  std::string GetSwitchValueUtf8(std::string_view name) const;

  void AppendSwitch(std::string_view name);
  void AppendSwitchWithUtf8Value(std::string_view name, std::string_view value);
  void AppendSwitchWithTextValue(std::string_view name, std::string_view value);
  // `name` may carry its own prefix ("/s" stays "/s"); without one it gets
  // "--". The name is lower-cased, the value kept as it is.
  void AppendSwitchNative(std::string_view name, std::wstring_view value);
  // Removes every occurrence of the switch (lower-case name, no prefix).
  void RemoveSwitch(std::string_view name);
  void AppendArg(std::string_view utf8_arg);

  // The whole command line, and everything after the program.
  std::wstring ToCommandLineText() const;
  std::wstring ArgumentsToText() const;

  const StringVector& argv() const { return argv_; }
  const SwitchMap& GetSwitches() const { return switches_; }
  // The plain arguments, in order.
  StringVector GetArgs() const;
  bool has_single_argument() const { return has_single_argument_; }

 private:
  CommandLine();

  void ApplySingleArgument(std::wstring_view switch_text);

  // Set only while ParseFromString runs.
  std::wstring_view raw_text_;
  bool has_single_argument_ = false;
  StringVector argv_;
  SwitchMap switches_;
  int64_t begin_args_ = 1;
};

// `text` quoted so that CommandLineToArgvW reads it back unchanged; a text
// without blanks, quotation marks and backslashes is returned as it is.
std::wstring QuoteArgumentForCommandLine(std::wstring_view text);

// `program` written as the first element of a command line: in quotation
// marks when it holds a blank or a backslash, with no escapes (the splitter
// ends a quoted first element at the next quotation mark). A program
// holding a quotation mark is returned as it is; with a blank too it cannot
// be written (no Windows path holds one).
std::wstring QuoteProgramForCommandLine(std::wstring_view program);

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
