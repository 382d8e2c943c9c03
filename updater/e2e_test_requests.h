#ifndef UPDATER_E2E_TEST_REQUESTS_H_
#define UPDATER_E2E_TEST_REQUESTS_H_

// Reading what the local test update server recorded: its request log
// holds one JSON object per request and line, with the request's "kind"
// ("update", "ping", "download" or "other") and its "body".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json_reader.h"
#include "base/string_split.h"
#include "base/values.h"

namespace updater::test {

// The lines of `text` that are JSON objects, in order; others are skipped.
inline std::vector<base::ValueDict> ParseJsonLines(const std::string& text) {
  std::vector<base::ValueDict> lines;
  for (const std::string& line :
       base::SplitStringByChars(text, "\n", base::WhitespaceMode::Trim,
                                base::SplitResultMode::WantNonEmpty)) {
    if (std::optional<base::ValueDict> dict = base::ReadJsonDict(line)) {
      lines.push_back(std::move(*dict));
    }
  }
  return lines;
}

// The events of `type` for `app_id` in the pings among `requests`, in
// order.
inline std::vector<base::ValueDict> PingEvents(
    const std::vector<base::ValueDict>& requests, const std::string& app_id,
    int32_t type) {
  std::vector<base::ValueDict> found;
  for (const base::ValueDict& entry : requests) {
    const std::string* kind = entry.FindString("kind");
    const std::string* body = entry.FindString("body");
    if (!kind || *kind != "ping" || !body) continue;
    std::optional<base::ValueDict> ping = base::ReadJsonDict(*body);
    const base::ValueDict* request = ping ? ping->FindDict("request") : nullptr;
    const base::ValueList* apps = request ? request->FindList("apps") : nullptr;
    if (!apps) continue;
    for (const base::Value& app : *apps) {
      if (!app.is_dict()) continue;
      const std::string* id = app.GetDict().FindString("appid");
      const base::ValueList* events = app.GetDict().FindList("events");
      if (!id || *id != app_id || !events) continue;
      for (const base::Value& event : *events) {
        if (event.is_dict() && event.GetDict().FindInt("eventtype") == type) {
          found.push_back(event.GetDict().Clone());
        }
      }
    }
  }
  return found;
}

// The "eventresult" (-1 when missing) of each event of `type` for `app_id`
// in the pings among `requests`, in order.
inline std::vector<int32_t> PingEventResults(
    const std::vector<base::ValueDict>& requests, const std::string& app_id,
    int32_t type) {
  std::vector<int32_t> results;
  for (const base::ValueDict& event : PingEvents(requests, app_id, type)) {
    results.push_back(event.FindInt("eventresult").value_or(-1));
  }
  return results;
}

}  // namespace updater::test

#endif  // UPDATER_E2E_TEST_REQUESTS_H_
