/*
 * Start-up helpers: turn a legacy "/switch" command line into switches or fall back to the native
 * parser, rotate and open the scope's log, register the trace provider, and start the thread pool.
 * ReadProcessCommandLine relies on ConvertLegacyCommandLine returning nothing for dash syntax.
 * InitializeUpdaterLogging rotates the file before logging opens it for appending.
 */
#include "updater/util/process_start.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/string_util.h"
#include "base/system/sys_info.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/utf_string_conversions.h"
#include "base/win/event_trace_provider.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"

namespace updater {
namespace {

// 1 MiB; a log of exactly this size is rotated too.
constexpr int64_t kLogRotateAtSize = 1024 * 1024;

// The provider under which the updater's log can be traced.
constexpr GUID kLogProvider = {
    0x4D7D9607,
    0x78B6,
    0x4583,
    {0xA1, 0x88, 0x21, 0x36, 0xAB, 0x85, 0xF5, 0xF1}};

}  // namespace

std::optional<base::CommandLine> ConvertLegacyCommandLine(
    std::wstring_view command_line_text) {
  std::optional<std::vector<std::wstring>> args =
      CommandLineToArgv(std::wstring(command_line_text));
  if (!args) return std::nullopt;

  base::CommandLine command_line =
      base::CommandLine::FromProgram(base::FilePath((*args)[0]));
  for (size_t i = 1; i < args->size(); ++i) {
    const std::wstring& arg = (*args)[i];
    // Looks one argument ahead. Past the end this is empty, so the last switch takes no value.
    const std::wstring next = i + 1 < args->size() ? (*args)[i + 1] : L"";
    // A dash anywhere, even in what would be a value, rejects the whole text; for example
    // "/install -x" gives nothing.
    if (arg.starts_with(L'-') || next.starts_with(L'-')) return std::nullopt;
    if (!arg.starts_with(L'/')) {
      command_line.AppendArg(base::WideToUtf8(arg));
      continue;
    }
    const std::string name = base::WideToUtf8(arg.substr(1));
    if (name.empty()) {
      VLOG(1) << "Empty switch in command line: ["
              << base::WideToUtf8(command_line_text) << "]";
      return std::nullopt;
    }
    // Splits at the first '=', so "/a=b=c" gives switch a with the value "b=c".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      command_line.AppendSwitchWithUtf8Value(name.substr(0, eq),
                                             name.substr(eq + 1));
    } else if (!next.empty() && !next.starts_with(L'/')) {
      command_line.AppendSwitchNative(name, next);
      ++i;
    } else {
      command_line.AppendSwitch(name);
    }
  }
  return command_line;
}

base::CommandLine ReadProcessCommandLine() {
  const wchar_t* text = ::GetCommandLineW();
  if (std::optional<base::CommandLine> converted =
          ConvertLegacyCommandLine(text)) {
    return std::move(*converted);
  }
  // Text the converter rejects, such as "--install=x", goes to the ordinary parser.
  return base::CommandLine::FromString(text);
}

void RotateLogFile(const base::FilePath& log_file) {
  // A file whose size cannot be read, such as a missing one, is left alone.
  if (const std::optional<int64_t> size = base::GetFileSizeOptional(log_file);
      size && *size >= kLogRotateAtSize) {
    base::ReplaceFileW(log_file, log_file.AddExtension(L".old"), nullptr);
  }
}

void InitializeUpdaterLogging(UpdaterScope scope) {
  const std::optional<base::FilePath> log_file = GetLogFilePath(scope);
  if (!log_file) {
    LOG(ERROR) << "Error getting base dir.";
    return;
  }
  // The directory is created before rotating and configuring, so the log file can be opened even
  // when its directory did not exist yet.
  base::CreateDirectoryWithParents(log_file->DirName());
  RotateLogFile(*log_file);
  logging::LogSettings settings;
  settings.destinations = logging::LOG_TO_FILE | logging::LOG_TO_STDERR;
  settings.log_file_path = log_file->value();
  settings.old_file_option = logging::APPEND_TO_OLD_LOG_FILE;
  logging::ConfigureLogging(settings);
  logging::SetLogLineItems(/*process_id=*/true, /*thread_id=*/true,
                           /*time_stamp=*/true, /*tick_count=*/false);
  // The provider is created once per process and never freed, so it outlives every logging call.
  static base::win::EtwProvider* const provider =
      new base::win::EtwProvider(kLogProvider);
  provider->Register();
}

void StartThreadPool(std::string_view name) {
  base::CreateGlobalThreadPool(name);
  base::ThreadPoolInitParams params(
      static_cast<size_t>(std::max(3, base::GetNumberOfProcessors() - 1)));
  params.common_environment =
      base::ThreadPoolInitParams::CommonEnvironment::kComMta;
  base::GetGlobalThreadPool()->Start(params, nullptr);
}

}  // namespace updater
