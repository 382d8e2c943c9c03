#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_H_

// Writes an `UpdateRequest` as the JSON text the server reads, and builds
// the HTTP headers that go with an update check.

#include <map>
#include <string>
#include <vector>

#include "base/version.h"
#include "components/update_client/protocol_definition.h"

namespace update_client {

class RequestSerializer {
 public:
  virtual ~RequestSerializer() = default;
  // The request as {"request": {...}}; empty if writing fails.
  virtual std::string Serialize(const UpdateRequest& request) const = 0;
};

// Compact JSON, every object's members in ascending key order.
class JsonRequestSerializer final : public RequestSerializer {
 public:
  std::string Serialize(const UpdateRequest& request) const override;
};

// "X-Vesk-Update-Updater", "-Interactivity" and "-AppId" (the first 30
// ids, joined with ",").
std::map<std::string, std::string> BuildUpdateCheckHeaders(
    const std::string& updater_name, const base::Version& version,
    const std::vector<std::string>& app_ids, bool is_foreground);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_SERIALIZER_H_
