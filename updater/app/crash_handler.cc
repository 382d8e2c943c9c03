/*
 * Runs the crash handler process. It parses its command line into handler options, opens the crash
 * database, maps the shared request block read-only, signals readiness and retries pending
 * uploads. It then waits on the client's request event. For each request it copies the block,
 * writes a minidump of the client with the client's annotations and crash keys, adds the memory
 * the crashing stack points at, sets the done event, and uploads or completes the report. The loop
 * ends when the client process ends or the wait fails.
 */
#include "updater/app/crash_handler.h"

// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"
#include "base/utf_string_conversions.h"
#include "updater/app/crash_memory.h"
#include "updater/app/crash_reporter.h"
#include "updater/app/crash_upload.h"
#include "updater/constants.h"

namespace updater {
namespace {

// Attachments are the log and the history, each at most 1 MiB before it
// rotates; anything larger is cut.
constexpr size_t kMaxAttachmentBytes = 4 << 20;

// The parsed switches. The four handles are set only by the handshake switch, and ParseOptions
// gives nullopt unless that switch parsed in full.
struct HandlerOptions {
  base::FilePath database;
  std::wstring url;
  std::map<std::string, std::string> annotations;
  std::vector<base::FilePath> attachments;
  HANDLE request = nullptr;
  HANDLE done = nullptr;
  HANDLE block = nullptr;
  HANDLE client = nullptr;
};

// Accepts only a positive decimal that fits in int64: "0", "-4", "12a" and "" give nullopt. The
// number becomes the handle value unchanged.
std::optional<HANDLE> ParseHandle(std::string_view text) {
  int64_t value = 0;
  if (!base::ParseDecimalInt64(text, &value) || value <= 0) return std::nullopt;
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(value));
}

// Skips argv[0] and any argument not of the form --name=value. A repeated database or url switch
// keeps its last value, and attachments accumulate. Gives nullopt without a valid handshake or a
// database path.
std::optional<HandlerOptions> ParseOptions(
    const std::vector<std::string>& argv) {
  HandlerOptions options;
  bool has_handshake = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& argument = argv[i];
    if (argument.rfind("--", 0) != 0) continue;
    const size_t equals = argument.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = argument.substr(2, equals - 2);
    const std::string value = argument.substr(equals + 1);
    if (name == kCrashDatabaseSwitch) {
      options.database = base::FilePath(base::Utf8ToWide(value));
    } else if (name == kCrashUrlSwitch) {
      options.url = base::Utf8ToWide(value);
    } else if (name == kCrashAnnotationSwitch) {
      // Splits at the first '=' only, so --annotation=a=b=c gives key a the value b=c. A value
      // with no '=' is dropped, and a repeated key keeps its last value.
      const size_t split = value.find('=');
      if (split != std::string::npos) {
        options.annotations[value.substr(0, split)] = value.substr(split + 1);
      }
    } else if (name == kCrashAttachmentSwitch) {
      options.attachments.emplace_back(base::Utf8ToWide(value));
    } else if (name == kCrashHandshakeSwitch) {
      // WantAll keeps empty pieces, so "1,,3,4" still has four parts and fails in ParseHandle
      // instead of shifting the handles. Example: --handshake=12,16,20,24 sets request 12, done
      // 16, block 20 and client 24.
      std::vector<std::string> parts =
          base::SplitStringByChars(value, ",", base::WhitespaceMode::Keep,
                                   base::SplitResultMode::WantAll);
      if (parts.size() != 4) return std::nullopt;
      HANDLE* targets[] = {&options.request, &options.done, &options.block,
                           &options.client};
      for (size_t part = 0; part < 4; ++part) {
        std::optional<HANDLE> handle = ParseHandle(parts[part]);
        if (!handle) return std::nullopt;
        *targets[part] = *handle;
      }
      has_handshake = true;
    }
  }
  if (!has_handshake || options.database.empty()) return std::nullopt;
  return options;
}

// Builds the upload body in this order: one text part per annotation, then the dump as
// upload_file_minidump, then the attachments.
std::vector<FormPart> ReportParts(
    const CrashReport& report, const std::vector<base::FilePath>& attachments) {
  std::vector<FormPart> parts;
  for (const auto& [name, value] : report.annotations) {
    parts.push_back({name, "", value});
  }
  FormPart dump{"upload_file_minidump", "dump.dmp", ""};
  base::ReadFileToString(report.file_path, &dump.data);
  parts.push_back(std::move(dump));
  for (const base::FilePath& path : attachments) {
    // The base name serves as both the form field name and the file name, for example updater.log.
    FormPart attachment{path.BaseName().AsUtf8(), path.BaseName().AsUtf8(), ""};
    // A missing file is left out; the report goes without it.
    if (!base::ReadFileToStringWithMaxSize(path, &attachment.data,
                                           kMaxAttachmentBytes) &&
        attachment.data.empty()) {
      continue;
    }
    parts.push_back(std::move(attachment));
  }
  return parts;
}

// Writes the client's dump as a new report; false when the dump failed.
bool WriteClientDump(const HandlerOptions& options,
                     const CrashRequestBlock& block,
                     CrashReportDatabase& database, CrashReport* report) {
  *report = database.NewReport();
  // Command-line annotations go in first, so a crash key with the same name replaces them.
  report->annotations = options.annotations;
  // keys_length comes from the client, so it is clamped to the buffer: a length of 20000 reads
  // only kCrashKeysCapacity (16384) bytes.
  for (auto& [name, value] : ParseCrashKeys(std::string(
           block.keys,
           std::min<size_t>(block.keys_length, kCrashKeysCapacity)))) {
    report->annotations[name] = value;
  }
  HANDLE file =
      CreateFileW(report->file_path.value().c_str(), GENERIC_WRITE, 0, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION exception = {};
  exception.ThreadId = block.thread_id;
  exception.ExceptionPointers =
      reinterpret_cast<EXCEPTION_POINTERS*>(block.exception_pointers);
  // TRUE means ExceptionPointers is an address in the client, to be read from that process and not
  // from this one.
  exception.ClientPointers = TRUE;
  MiniDumpWriteDumpFunction write_dump = LoadMiniDumpWriteDump();
  // Known to the debug help library without invading it, the client's
  // modules are listed but their debug information is not read: a large
  // program's takes minutes.
  static const bool initialized = [&] {
    HMODULE module = GetModuleHandleW(L"dbghelp.dll");
    auto initialize =
        reinterpret_cast<decltype(&::SymInitializeW)>(reinterpret_cast<void*>(
            module ? GetProcAddress(module, "SymInitializeW") : nullptr));
    return initialize && initialize(options.client, nullptr, FALSE);
  }();
  (void)initialized;
  // When the client sends no exception pointers, the dump is written without exception
  // information.
  const BOOL written =
      write_dump && write_dump(options.client, GetProcessId(options.client),
                               file, MiniDumpNormal,
                               block.exception_pointers ? &exception : nullptr,
                               nullptr, nullptr);
  CloseHandle(file);
  if (!written) {
    PLOG(ERROR) << "MiniDumpWriteDump failed";
    // The failed dump file is removed, and the report is never written to the database.
    DeleteFileW(report->file_path.value().c_str());
    return false;
  }
  // The dump stands without it.
  const std::vector<MemoryRange> referenced = GatherMemoryReferencedByCrash(
      options.client, block.exception_pointers, kIndirectMemoryCap);
  if (!referenced.empty() &&
      !AddMemoryToMinidump(report->file_path, referenced)) {
    LOG(ERROR) << "The memory the stack refers to was not added to the dump.";
  }
  // The report is written only after the extra memory went in. A false result here keeps the
  // caller from uploading it.
  return database.WriteReport(*report);
}

}  // namespace

// Example: "a=1\nb\n=2\na=3" gives {a: "3"}. "b" has no '=', "=2" has an empty name, and the later
// a wins. A value may itself contain '='.
std::map<std::string, std::string> ParseCrashKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  for (const std::string& line :
       base::SplitStringByChars(text, "\n", base::WhitespaceMode::Keep,
                                base::SplitResultMode::WantNonEmpty)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

void UploadOrCompleteReport(CrashReportDatabase& database, CrashReport report,
                            const std::wstring& url,
                            const std::vector<base::FilePath>& attachments) {
  // With uploads off, the report is completed at once, and its attempt count is unchanged.
  if (!database.GetUploadsEnabled()) {
    VLOG(1) << "Crash report " << report.local_id
            << " kept without upload: uploads are off.";
    report.pending = false;
    database.WriteReport(report);
    return;
  }
  // Counted before posting, so a post that fails, or one skipped for an empty url, still uses up
  // an attempt.
  ++report.upload_attempts;
  std::optional<UploadResult> result =
      url.empty() ? std::nullopt
                  : PostMultipart(url, ReportParts(report, attachments));
  if (result && result->status >= 200 && result->status <= 299) {
    report.pending = false;
    report.uploaded = true;
    report.server_id = result->body;
    VLOG(1) << "Crash report " << report.local_id << " uploaded as "
            << report.server_id;
  } else {
    VLOG(1) << "Crash report upload failed, HTTP status "
            << (result ? result->status : 0);
    // Below the limit the report stays pending, for the next handler's start to retry.
    if (report.upload_attempts >= CrashReportDatabase::kMaxUploadAttempts) {
      report.pending = false;
    }
  }
  database.WriteReport(report);
}

int RunCrashHandlerEntry(const std::vector<std::string>& argv) {
  std::optional<HandlerOptions> options = ParseOptions(argv);
  if (!options) {
    LOG(ERROR) << "The crash handler's command line is incomplete.";
    return 1;
  }
  std::optional<CrashReportDatabase> database =
      CrashReportDatabase::Open(options->database);
  // The view is read-only and covers exactly one CrashRequestBlock.
  auto* block = static_cast<CrashRequestBlock*>(MapViewOfFile(
      options->block, FILE_MAP_READ, 0, 0, sizeof(CrashRequestBlock)));
  if (!database || !block) {
    LOG(ERROR) << "The crash handler cannot open its database or its block.";
    return 1;
  }
  // Ready: the client's start waits for this.
  SetEvent(options->done);

  // Reports an earlier handler could not upload get another attempt.
  if (database->GetUploadsEnabled()) {
    if (std::optional<std::vector<CrashReport>> pending =
            database->GetPendingReports()) {
      for (CrashReport& report : *pending) {
        UploadOrCompleteReport(*database, std::move(report), options->url,
                               options->attachments);
      }
    }
  }

  // The order matters: only the request event at index 0 yields WAIT_OBJECT_0.
  const HANDLE waits[] = {options->request, options->client};
  for (;;) {
    const DWORD signalled = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (signalled != WAIT_OBJECT_0) break;  // the client ended, or a failure
    // The dump works from this copy and not the shared view, so the keys and pointers it uses
    // cannot change while it runs.
    CrashRequestBlock request = *block;
    CrashReport report;
    const bool written = WriteClientDump(*options, request, *database, &report);
    // Set even when the dump failed, so the client is never left waiting. It is set before the
    // upload, so the client does not wait for the network.
    SetEvent(options->done);
    if (written) {
      UploadOrCompleteReport(*database, std::move(report), options->url,
                             options->attachments);
    }
  }
  UnmapViewOfFile(block);
  return 0;
}

// Drops the updater's own switches and converts each argument from UTF-16 to UTF-8 before handing
// the rest to RunCrashHandlerEntry.
int32_t CrashHandlerMain(const base::CommandLine& command_line) {
  CHECK(command_line.HasSwitch(kCrashHandlerSwitch));
  base::CommandLine handler = command_line;
  for (const char* name : {kCrashHandlerSwitch, kSystemSwitch,
                           kEnableLoggingSwitch, kLoggingModuleSwitch}) {
    handler.RemoveSwitch(name);
  }
  std::vector<std::string> argv;
  for (const std::wstring& argument : handler.argv()) {
    argv.push_back(base::WideToUtf8(argument));
  }
  return RunCrashHandlerEntry(argv);
}

}  // namespace updater
