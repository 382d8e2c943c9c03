#include "base/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include <limits>
#include <utility>

#include "base/check.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"

namespace base {

namespace {

// Tried in this order, so "--" wins over "-".
constexpr std::wstring_view kSwitchPrefixes[] = {L"--", L"-", L"/"};
constexpr wchar_t kSwitchValueSeparator = L'=';
constexpr std::wstring_view kSwitchTerminator = L"--";
constexpr std::wstring_view kSingleArgument = L"single-argument";

CommandLine* g_current_process = nullptr;

size_t SwitchPrefixLength(std::wstring_view element) {
  for (std::wstring_view prefix : kSwitchPrefixes) {
    if (element.starts_with(prefix)) return prefix.size();
  }
  return 0;
}

// Splits a switch element into its text (prefix included, up to the first
// "=") and its value; false when the element is not a switch.
bool ParseSwitch(std::wstring_view element, std::wstring_view* switch_text,
                 std::wstring_view* value) {
  const size_t prefix_length = SwitchPrefixLength(element);
  if (prefix_length == 0 || prefix_length == element.size()) return false;
  const size_t equals = element.find(kSwitchValueSeparator);
  *switch_text = element.substr(0, equals);
  *value = equals == std::wstring_view::npos ? std::wstring_view()
                                             : element.substr(equals + 1);
  return true;
}

void CheckLowerCase(std::string_view name) {
  CHECK(ToLowerAscii(name) == name) << "switch names must be lower case";
}

using CommandLineToArgvWFunction = LPWSTR*(WINAPI*)(LPCWSTR, int*);

// Splits a command-line text as Windows does.
CommandLine::StringVector SplitCommandLine(const std::wstring& text) {
  CommandLineToArgvWFunction split = &::CommandLineToArgvW;
  HMODULE library = LoadLibraryExW(L"api-ms-win-downlevel-shell32-l1-1-0.dll",
                                   nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (library) {
    split = reinterpret_cast<CommandLineToArgvWFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, "CommandLineToArgvW")));
  }
  CommandLine::StringVector result;
  if (split) {
    int count = 0;
    LPWSTR* args = split(text.c_str(), &count);
    if (args) {
      result.reserve(count);
      for (int i = 0; i < count; ++i) result.emplace_back(args[i]);
      LocalFree(args);
    }
  }
  if (library) FreeLibrary(library);
  return result;
}

}  // namespace

CommandLine::CommandLine() : argv_(1) {}

CommandLine::CommandLine(CommandLine&& other) noexcept
    : raw_text_(std::exchange(other.raw_text_, {})),
      has_single_argument_(std::exchange(other.has_single_argument_, false)),
      argv_(std::exchange(other.argv_, StringVector(1))),
      switches_(std::exchange(other.switches_, {})),
      begin_args_(std::exchange(other.begin_args_, 1)) {}

CommandLine& CommandLine::operator=(CommandLine&& other) noexcept {
  if (this == &other) return *this;
  raw_text_ = std::exchange(other.raw_text_, {});
  has_single_argument_ = std::exchange(other.has_single_argument_, false);
  argv_ = std::exchange(other.argv_, StringVector(1));
  switches_ = std::exchange(other.switches_, {});
  begin_args_ = std::exchange(other.begin_args_, 1);
  return *this;
}

CommandLine CommandLine::WithoutProgram() { return CommandLine(); }

CommandLine CommandLine::FromProgram(const FilePath& program) {
  CommandLine command_line;
  command_line.argv_[0] =
      std::wstring(TrimWhitespaceWide(program.value(), TrimPositions::All));
  return command_line;
}

CommandLine CommandLine::FromArgv(int argc, const wchar_t* const* argv) {
  StringVector copied;
  for (int i = 0; i < argc; ++i) copied.emplace_back(argv[i]);
  CommandLine command_line;
  command_line.InitFromArgv(copied);
  return command_line;
}

CommandLine CommandLine::FromString(std::wstring_view text) {
  CommandLine command_line;
  command_line.ParseFromString(text);
  return command_line;
}

bool CommandLine::InitForCurrentProcess() {
  if (g_current_process) return false;
  g_current_process = new CommandLine();
  g_current_process->ParseFromString(GetCommandLineW());
  return true;
}

CommandLine* CommandLine::ForCurrentProcess() { return g_current_process; }

bool CommandLine::IsCurrentProcessSet() { return g_current_process != nullptr; }

void CommandLine::ParseFromString(std::wstring_view text) {
  const std::wstring trimmed(TrimWhitespaceWide(text, TrimPositions::All));
  if (trimmed.empty()) return;
  raw_text_ = trimmed;
  InitFromArgv(SplitCommandLine(trimmed));
  raw_text_ = {};
}

void CommandLine::InitFromArgv(const StringVector& argv) {
  argv_ = StringVector(1);
  switches_.clear();
  begin_args_ = 1;
  has_single_argument_ = false;
  if (!argv.empty()) {
    argv_[0] = std::wstring(TrimWhitespaceWide(argv[0], TrimPositions::All));
  }
  bool parse_switches = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::wstring_view element =
        TrimWhitespaceWide(argv[i], TrimPositions::All);
    if (element == kSwitchTerminator) parse_switches = false;
    std::wstring_view switch_text;
    std::wstring_view value;
    if (parse_switches && ParseSwitch(element, &switch_text, &value)) {
      if (!raw_text_.empty() && switch_text.substr(SwitchPrefixLength(
                                    switch_text)) == kSingleArgument) {
        ApplySingleArgument(switch_text);
        return;
      }
      AppendSwitchNative(WideToUtf8(switch_text), value);
      continue;
    }
    argv_.emplace_back(element);
  }
}

void CommandLine::ApplySingleArgument(std::wstring_view switch_text) {
  argv_.resize(static_cast<size_t>(begin_args_));
  // The split may have removed quotes from inside the switch, so the text
  // as written need not occur in the raw text at all.
  const size_t found = raw_text_.find(switch_text);
  if (found == std::wstring_view::npos) return;
  const size_t start = found + switch_text.size() + 1;
  if (start >= raw_text_.size()) return;
  has_single_argument_ = true;
  argv_.emplace_back(raw_text_.substr(start));
}

FilePath CommandLine::GetProgram() const {
  return FilePath::FromWideString(argv_[0]);
}

bool CommandLine::HasSwitch(std::string_view name) const {
  CheckLowerCase(name);
  return switches_.find(name) != switches_.end();
}

bool CommandLine::HasSwitchNamed(const char* name) const {
  CHECK(name);
  return HasSwitch(name);
}

std::wstring CommandLine::GetSwitchValueNative(std::string_view name) const {
  CheckLowerCase(name);
  auto it = switches_.find(name);
  return it == switches_.end() ? std::wstring() : it->second;
}

std::string CommandLine::GetSwitchValueAscii(std::string_view name) const {
  const std::wstring value = GetSwitchValueNative(name);
  std::string result;
  result.reserve(value.size());
  for (wchar_t c : value) {
    if (c >= 0x80) return std::string();
    result.push_back(static_cast<char>(c));
  }
  return result;
}

std::string CommandLine::GetSwitchValueUtf8(std::string_view name) const {
  std::string result = WideToUtf8(GetSwitchValueNative(name));
  return StringIsUtf8(result) ? result : std::string();
}

void CommandLine::AppendSwitch(std::string_view name) {
  AppendSwitchNative(name, std::wstring_view());
}

void CommandLine::AppendSwitchWithUtf8Value(std::string_view name,
                                            std::string_view value) {
  AppendSwitchNative(name, Utf8ToWide(value));
}

void CommandLine::AppendSwitchWithTextValue(std::string_view name,
                                            std::string_view value) {
  AppendSwitchNative(name, Utf8ToWide(value));
}

void CommandLine::AppendSwitchNative(std::string_view name,
                                     std::wstring_view value) {
  std::wstring element = Utf8ToWide(ToLowerAscii(name));
  const size_t prefix_length = SwitchPrefixLength(element);
  switches_[WideToUtf8(std::wstring_view(element).substr(prefix_length))] =
      std::wstring(value);
  if (prefix_length == 0) element.insert(0, kSwitchPrefixes[0]);
  if (!value.empty()) {
    element += kSwitchValueSeparator;
    element += value;
  }
  CHECK(begin_args_ < std::numeric_limits<int64_t>::max());
  argv_.insert(argv_.begin() + begin_args_, std::move(element));
  ++begin_args_;
}

void CommandLine::RemoveSwitch(std::string_view name) {
  CheckLowerCase(name);
  auto it = switches_.find(name);
  if (it == switches_.end()) return;
  switches_.erase(it);
  const std::wstring wide_name = Utf8ToWide(name);
  auto is_this_switch = [&](std::wstring_view element) {
    element.remove_prefix(SwitchPrefixLength(element));
    if (!element.starts_with(wide_name)) return false;
    return element.size() == wide_name.size() ||
           element[wide_name.size()] == kSwitchValueSeparator;
  };
  auto switches_end = argv_.begin() + begin_args_;
  auto kept_end =
      std::remove_if(argv_.begin() + 1, switches_end,
                     [&](const std::wstring& e) { return is_this_switch(e); });
  begin_args_ -= switches_end - kept_end;
  argv_.erase(kept_end, switches_end);
}

void CommandLine::AppendArg(std::string_view utf8_arg) {
  argv_.push_back(Utf8ToWide(utf8_arg));
}

CommandLine::StringVector CommandLine::GetArgs() const {
  return StringVector(argv_.begin() + begin_args_, argv_.end());
}

std::wstring CommandLine::ArgumentsToText() const {
  std::wstring text;
  bool parse_switches = true;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const std::wstring& element = argv_[i];
    if (element == kSwitchTerminator) parse_switches = false;
    if (i > 1) text += L' ';
    const bool is_stored_switch = static_cast<int64_t>(i) < begin_args_;
    if (has_single_argument_ && !is_stored_switch) {
      // Written raw: the parse takes the rest of the text as it stands,
      // even when it looks like a switch.
      text += kSwitchPrefixes[0];
      text += kSingleArgument;
      text += L' ';
      text += element;
      continue;
    }
    std::wstring_view switch_text;
    std::wstring_view value;
    bool is_switch = false;
    if (is_stored_switch) {
      // A stored switch may be a bare prefix ("-=" gave the empty name),
      // which does not look like a switch by itself.
      const size_t equals = element.find(kSwitchValueSeparator);
      switch_text = std::wstring_view(element).substr(0, equals);
      value = equals == std::wstring::npos
                  ? std::wstring_view()
                  : std::wstring_view(element).substr(equals + 1);
      is_switch = true;
    } else if (parse_switches) {
      is_switch = ParseSwitch(element, &switch_text, &value);
    }
    if (!is_switch) {
      // An empty argument is kept as a pair of quotation marks, or the
      // receiver would not see it at all.
      text += element.empty() ? std::wstring(L"\"\"")
                              : QuoteArgumentForCommandLine(element);
      continue;
    }
    // The separator is written even for an empty value when the switch text
    // alone would read back differently: a bare prefix is no switch, and
    // the parse trims blanks at the end of an element.
    const bool write_separator =
        !value.empty() ||
        SwitchPrefixLength(switch_text) == switch_text.size() ||
        TrimWhitespaceWide(switch_text, TrimPositions::Trailing).size() !=
            switch_text.size();
    if (switch_text.find_first_of(L" \t\"") != std::wstring_view::npos) {
      // The switch text itself would split or lose its quotation marks:
      // the whole element is quoted.
      std::wstring whole(switch_text);
      if (write_separator) {
        whole += kSwitchValueSeparator;
        whole += value;
      }
      text += QuoteArgumentForCommandLine(whole);
      continue;
    }
    text += switch_text;
    if (write_separator) {
      text += kSwitchValueSeparator;
      text += QuoteArgumentForCommandLine(value);
    }
  }
  return text;
}

std::wstring CommandLine::ToCommandLineText() const {
  const std::wstring arguments = ArgumentsToText();
  std::wstring text = QuoteProgramForCommandLine(argv_[0]);
  if (text.empty() && !arguments.empty()) {
    // Without the quotation marks the first argument would become the
    // program.
    text = L"\"\"";
  }
  if (!arguments.empty()) {
    text += L' ';
    text += arguments;
  }
  return text;
}

std::wstring QuoteProgramForCommandLine(std::wstring_view program) {
  // The splitter reads element 0 by rules of its own: in quotation marks it
  // ends at the next quotation mark, with no escapes; otherwise at the
  // first space or tab. So backslashes are never doubled, and a program
  // holding a quotation mark (no Windows path does) can only be written
  // bare.
  if (program.find_first_of(L" \t\\") == std::wstring_view::npos ||
      program.find(L'"') != std::wstring_view::npos) {
    return std::wstring(program);
  }
  std::wstring quoted = L"\"";
  quoted += program;
  quoted += L'"';
  return quoted;
}

std::wstring QuoteArgumentForCommandLine(std::wstring_view text) {
  if (text.find_first_of(L" \t\"\\") == std::wstring_view::npos) {
    return std::wstring(text);
  }
  std::wstring quoted = L"\"";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\\') {
      size_t end = i;
      while (end < text.size() && text[end] == L'\\') ++end;
      const size_t run = end - i;
      // Backslashes escape only before a quotation mark, including the
      // closing one.
      const bool escaped = end == text.size() || text[end] == L'"';
      quoted.append(escaped ? run * 2 : run, L'\\');
      i = end - 1;
    } else if (text[i] == L'"') {
      quoted += L"\\\"";
    } else {
      quoted += text[i];
    }
  }
  quoted += L'"';
  return quoted;
}

}  // namespace base
