/*
 * Keeps crash reports as one JSON record per report beside its minidump, plus a settings file,
 * under the folder given to Open. ListReports enumerates the "*.json" records, parses each with
 * ReadRecord and keeps those whose pending flag matches, giving the pending and completed views.
 * WriteReport and SetUploadsEnabled both go through WriteWhole. Beyond the two folder paths
 * nothing is cached: every call goes to disk.
 */
#include "updater/app/crash_database.h"

#include <windows.h>

#include <utility>

#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"
#include "base/uuid.h"
#include "base/values.h"

namespace updater {
namespace {

constexpr wchar_t kSettingsFile[] = L"settings.json";
constexpr wchar_t kReportsFolder[] = L"reports";

// How long a rewrite waits for readers of the record to let go.
constexpr ULONGLONG kReplaceWaitMs = 10'000;

// Writes through a temporary file and a rename, so a reader in another
// process sees the old text or the new one. Readers do not share deletion,
// so the rename fails while one holds the record: it is tried again until
// the reader is done, else the handler's last word on a report is lost.
bool WriteWhole(const base::FilePath& path, const std::string& text) {
  // Made beside the target as "<name>.tmp", so the rename stays within one folder.
  const base::FilePath temporary(path.value() + L".tmp");
  if (!base::WriteFile(temporary, text)) return false;
  const ULONGLONG give_up = ::GetTickCount64() + kReplaceWaitMs;
  // Retried every 20 ms until 10 s have passed, about 500 tries.
  while (!base::ReplaceFileW(temporary, path, nullptr)) {
    if (::GetTickCount64() >= give_up) {
      // On giving up the temporary file is removed and the target keeps its old text.
      base::DeleteFileOrEmptyDir(temporary);
      return false;
    }
    ::Sleep(20);
  }
  return true;
}

std::optional<CrashReport> ReadRecord(const base::FilePath& path) {
  std::string text;
  // A record over 1 MiB (1 << 20 = 1,048,576 bytes) counts as unreadable and is skipped.
  if (!base::ReadFileToStringWithMaxSize(path, &text, 1 << 20)) {
    return std::nullopt;
  }
  std::optional<base::ValueDict> dict = base::ReadJsonDict(text);
  if (!dict) return std::nullopt;
  const std::string* id = dict->FindString("id");
  const std::string* created = dict->FindString("created");
  int64_t created_us = 0;
  // Only id and created are required; created is the time's 64-bit internal value written as
  // decimal text, since the dictionary's integers are int.
  if (!id || !created || !base::ParseDecimalInt64(*created, &created_us)) {
    return std::nullopt;
  }
  CrashReport report;
  report.local_id = *id;
  report.creation_time = base::Time::FromInternalValue(created_us);
  report.upload_attempts = dict->FindInt("attempts").value_or(0);
  const base::Value* pending = dict->Find("pending");
  // A missing or non-bool flag reads as pending, so a damaged record stays in the pending list;
  // `uploaded` defaults to false the same way.
  report.pending = !pending || !pending->is_bool() || pending->GetBool();
  const base::Value* uploaded = dict->Find("uploaded");
  report.uploaded = uploaded && uploaded->is_bool() && uploaded->GetBool();
  if (const std::string* server_id = dict->FindString("server_id")) {
    report.server_id = *server_id;
  }
  if (const base::ValueDict* annotations = dict->FindDict("annotations")) {
    // Annotation values that are not strings are dropped.
    for (const auto [name, value] : *annotations) {
      if (value.is_string()) report.annotations[name] = value.GetString();
    }
  }
  // The dump path is not stored but derived: "<id>.json" becomes "<id>.dmp".
  report.file_path = path.RemoveFinalExtension().AddExtension(L".dmp");
  return report;
}

}  // namespace

// reports_ is built from folder_, which works because folder_ is declared first.
CrashReportDatabase::CrashReportDatabase(base::FilePath folder)
    : folder_(std::move(folder)),
      reports_(folder_.AppendComponent(kReportsFolder)) {}

std::optional<CrashReportDatabase> CrashReportDatabase::Open(
    const base::FilePath& folder) {
  CrashReportDatabase database(folder);
  // The folder and its "reports" subfolder are made together.
  if (!base::CreateDirectoryWithParents(database.reports_)) return std::nullopt;
  return database;
}

std::optional<std::vector<CrashReport>> CrashReportDatabase::ListReports(
    bool pending) const {
  // Fails only when the reports folder is missing; unreadable records are just left out.
  if (!base::DirectoryExists(reports_)) return std::nullopt;
  std::vector<CrashReport> reports;
  base::FileEnumerator records(reports_, false,
                               base::FileEnumerator::TYPE_FILES, L"*.json");
  for (base::FilePath path = records.Next(); !path.empty();
       path = records.Next()) {
    std::optional<CrashReport> report = ReadRecord(path);
    if (report && report->pending == pending) {
      reports.push_back(std::move(*report));
    }
  }
  return reports;
}

std::optional<std::vector<CrashReport>> CrashReportDatabase::GetPendingReports()
    const {
  return ListReports(true);
}

std::optional<std::vector<CrashReport>>
CrashReportDatabase::GetCompletedReports() const {
  return ListReports(false);
}

// False when the file is missing, over 4096 bytes, not a JSON object, or has no bool
// "uploads_enabled".
bool CrashReportDatabase::GetUploadsEnabled() const {
  std::string text;
  if (!base::ReadFileToStringWithMaxSize(folder_.AppendComponent(kSettingsFile),
                                         &text, 4096)) {
    return false;
  }
  std::optional<base::ValueDict> dict = base::ReadJsonDict(text);
  const base::Value* enabled = dict ? dict->Find("uploads_enabled") : nullptr;
  return enabled && enabled->is_bool() && enabled->GetBool();
}

bool CrashReportDatabase::SetUploadsEnabled(bool enabled) {
  base::ValueDict dict;
  dict.SetBool("uploads_enabled", enabled);
  std::optional<std::string> text = base::ValueToJson(dict);
  // Rewrites the whole settings file with this one key.
  return text && WriteWhole(folder_.AppendComponent(kSettingsFile), *text);
}

CrashReport CrashReportDatabase::NewReport() const {
  CrashReport report;
  // The id also names both files of the report.
  report.local_id = base::GenerateRandomUuid();
  report.creation_time = base::TimeNow();
  report.file_path =
      reports_.AppendComponent(base::Utf8ToWide(report.local_id) + L".dmp");
  return report;
}

// Writes only the record; the dump at file_path is the caller's, and writing the same local_id
// again replaces the record.
bool CrashReportDatabase::WriteReport(const CrashReport& report) {
  base::ValueDict dict;
  dict.SetStringView("id", report.local_id);
  dict.SetStringMove("created", base::Int64ToDecimalString(
                                    report.creation_time.ToInternalValue()));
  dict.SetInt("attempts", report.upload_attempts);
  dict.SetBool("pending", report.pending);
  dict.SetBool("uploaded", report.uploaded);
  // An empty server_id is written as "" and reads back as "".
  dict.SetStringView("server_id", report.server_id);
  base::ValueDict annotations;
  for (const auto& [name, value] : report.annotations) {
    annotations.SetStringView(name, value);
  }
  dict.SetDict("annotations", std::move(annotations));
  std::optional<std::string> text = base::ValueToJson(dict);
  return text && WriteWhole(reports_.AppendComponent(
                                base::Utf8ToWide(report.local_id) + L".json"),
                            *text);
}

}  // namespace updater
