#ifndef UPDATER_APP_CRASH_HANDLER_H_
#define UPDATER_APP_CRASH_HANDLER_H_

// The crash handler: a second updater process ("crash-handler" mode) that
// lives as long as the client that started it. On the client's request it
// writes a minidump of the client with MiniDumpWriteDump (the client is
// suspended in its exception filter meanwhile), records the report in the
// crash database with the client's annotations and crash keys, lets the
// client go, and uploads the report when the database allows uploads.
//
// Client and handler share four inherited handles, named on the handler's
// command line ("--handshake=REQUEST,DONE,BLOCK,CLIENT"): an auto-reset
// event the client sets to ask for a dump, an auto-reset event the handler
// sets once it is ready and after every dump, a shared CrashRequestBlock,
// and the client's process handle.

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "updater/app/crash_database.h"

namespace updater {

// The handler's own switches, added by the client after the mode's.
inline constexpr char kCrashDatabaseSwitch[] = "database";
inline constexpr char kCrashUrlSwitch[] = "url";
inline constexpr char kCrashAnnotationSwitch[] = "annotation";
inline constexpr char kCrashAttachmentSwitch[] = "attachment";
inline constexpr char kCrashHandshakeSwitch[] = "handshake";

inline constexpr size_t kCrashKeysCapacity = 16384;

// Written by the client in its exception filter, read by the handler.
struct CrashRequestBlock {
  uint32_t thread_id;
  uint32_t keys_length;
  uint64_t exception_pointers;    // EXCEPTION_POINTERS* in the client
  char keys[kCrashKeysCapacity];  // "name=value\n" lines
};

// The "crash-handler" mode: drops the updater's own switches and runs the
// handler on the rest. The command line must hold "crash-handler".
int32_t CrashHandlerMain(const base::CommandLine& command_line);

// The handler's entry: `argv` is the program and its arguments in UTF-8.
// Answers 0 when the client ended, 1 on a bad command line.
int RunCrashHandlerEntry(const std::vector<std::string>& argv);

// "name=value" lines into a map; lines without "=" are skipped.
std::map<std::string, std::string> ParseCrashKeys(const std::string& text);

// Uploads `report` when the database allows it, else completes it without
// an upload. A 2xx answer completes it as uploaded (the body is its server
// id); any other outcome counts an attempt and keeps it pending until
// CrashReportDatabase::kMaxUploadAttempts.
void UploadOrCompleteReport(CrashReportDatabase& database, CrashReport report,
                            const std::wstring& url,
                            const std::vector<base::FilePath>& attachments);

}  // namespace updater

#endif  // UPDATER_APP_CRASH_HANDLER_H_
