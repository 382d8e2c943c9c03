#ifndef UPDATER_APP_CRASH_UPLOAD_H_
#define UPDATER_APP_CRASH_UPLOAD_H_

// The crash handler's upload: one blocking multipart/form-data POST over
// WinHTTP. The handler runs without a thread pool or task executor, so this
// does not go through the updater's asynchronous fetchers.

#include <optional>
#include <string>
#include <vector>

namespace updater {

struct FormPart {
  std::string name;
  std::string file_name;  // empty for a plain field
  std::string data;
};

// The multipart body for `parts` with `boundary`.
std::string BuildMultipartBody(const std::vector<FormPart>& parts,
                               const std::string& boundary);

struct UploadResult {
  int status = 0;  // the HTTP status; 0 when none was received
  std::string body;
};

// Posts `parts` to `url` (http or https); nullopt when the URL does not
// parse or no response arrived.
std::optional<UploadResult> PostMultipart(const std::wstring& url,
                                          const std::vector<FormPart>& parts);

}  // namespace updater

#endif  // UPDATER_APP_CRASH_UPLOAD_H_
