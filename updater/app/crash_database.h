#ifndef UPDATER_APP_CRASH_DATABASE_H_
#define UPDATER_APP_CRASH_DATABASE_H_

// The crash-report database of our crash kit: one folder ("Crashkit" in the
// running version's folder) holding "settings.json" ({"uploads_enabled":
// bool}) and, in "reports", one minidump "<id>.dmp" per report with its
// record "<id>.json". A record is pending until the handler has either
// uploaded it or given up on it; then it is completed.
//
// Records are rewritten whole through a temporary file and a rename, so
// the client process (which lists them) and the handler process (which
// writes them) never see half a record. A record that does not parse is
// skipped. Not thread-safe within a process; every call reads the disk.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace updater {

struct CrashReport {
  std::string local_id;  // a UUID
  base::Time creation_time;
  int32_t upload_attempts = 0;
  bool pending = true;
  bool uploaded = false;
  std::string server_id;  // the upload endpoint's answer, once uploaded
  // "ver", "prod" and the crash keys, by name.
  std::map<std::string, std::string> annotations;
  base::FilePath file_path;  // the minidump
};

class CrashReportDatabase {
 public:
  // Reports failing this many uploads are completed without one.
  static constexpr int32_t kMaxUploadAttempts = 3;

  // Opens the database in `folder`, creating the folders as needed;
  // nullopt when they cannot be made.
  static std::optional<CrashReportDatabase> Open(const base::FilePath& folder);

  // Fetching fails (nullopt) only when the reports folder cannot be read.
  std::optional<std::vector<CrashReport>> GetPendingReports() const;
  std::optional<std::vector<CrashReport>> GetCompletedReports() const;

  bool GetUploadsEnabled() const;
  bool SetUploadsEnabled(bool enabled);

  // A new pending report with a fresh id and the current time; its
  // minidump path is where the caller writes the dump. Nothing is on disk
  // until WriteReport.
  CrashReport NewReport() const;
  bool WriteReport(const CrashReport& report);

  const base::FilePath& folder() const { return folder_; }

 private:
  explicit CrashReportDatabase(base::FilePath folder);

  std::optional<std::vector<CrashReport>> ListReports(bool pending) const;

  base::FilePath folder_;
  base::FilePath reports_;
};

}  // namespace updater

#endif  // UPDATER_APP_CRASH_DATABASE_H_
