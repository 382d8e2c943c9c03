#ifndef UPDATER_WIN_OFFLINE_RESPONSE_PARSER_H_
#define UPDATER_WIN_OFFLINE_RESPONSE_PARSER_H_

// Reads the part of an XML update response (protocol 3.0) that an offline
// install needs: the system requirements and, per app, its id, version,
// installer file, installer arguments and install data. Everything else in
// the document is skipped. The text comes from outside: any failure gives
// no result, never a partly read one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

// What a manifest asks of the machine; each text is empty when the
// manifest does not say. `arch` is a comma-separated list of architecture
// names, `min_os_version` a dotted version.
struct OfflineRequirements {
  std::string platform;
  std::string arch;
  std::string min_os_version;
};

// One app of the response. `version` is set only from a valid dotted
// version; `run` is the installer's file name as the document writes it.
struct OfflineResponseApp {
  std::string app_id;
  std::string version;
  std::string run;
  std::string arguments;
  // (index, text) pairs in document order.
  std::vector<std::pair<std::string, std::string>> install_data;
};

struct OfflineResponse {
  OfflineRequirements requirements;
  std::vector<OfflineResponseApp> apps;
};

// Parses `xml` (UTF-8) through the system's XML DOM. The calling thread
// must have COM initialised. A document that declares a document type is
// refused before it is parsed: a manifest needs no entities, and the DOM
// would otherwise expand whatever the declaration defines.
std::optional<OfflineResponse> ParseOfflineResponseXml(std::string_view xml);

}  // namespace updater

#endif  // UPDATER_WIN_OFFLINE_RESPONSE_PARSER_H_
