#ifndef COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_H_
#define COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_H_

// The update server's answer to an update check, as the engine keeps it,
// and the parser interface that fills it. The parser checks structure and
// types only; what a status means is the engine's business.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "url/url.h"

namespace update_client {

struct UpdateResponse {
  struct Data {
    std::string index;
    std::string text;
  };

  // One step of a pipeline; every text but `type` is empty when the
  // response does not give it.
  struct Operation {
    std::string type;
    std::string sha256_in;
    std::string sha256_out;
    std::string sha256_previous;
    std::string path;
    std::string arguments;
    int64_t size = 0;
    std::vector<url::Url> urls;
  };

  struct Pipeline {
    std::string pipeline_id;
    std::vector<Operation> operations;
  };

  struct App {
    std::string app_id;
    // The app's status unless "ok", then its update check's status.
    std::string status;
    // Members of the update check whose names begin with "_".
    std::map<std::string, std::string> custom_attributes;
    // Absent differs from empty.
    std::optional<std::string> cohort;
    std::optional<std::string> cohort_name;
    std::optional<std::string> cohort_hint;
    std::vector<Data> data;
    // Valid only when the update check's status is "ok".
    base::Version next_version;
    std::vector<Pipeline> pipelines;
  };

  // The server's day number; -1 when the response carries none.
  int32_t daystart_elapsed_days = -1;
  std::vector<App> apps;
};

// Parses one response into the `UpdateResponse` it holds. One parser
// serves one update check.
class ResponseParser {
 public:
  ResponseParser() = default;
  ResponseParser(const ResponseParser&) = delete;
  ResponseParser& operator=(const ResponseParser&) = delete;
  virtual ~ResponseParser() = default;

  // Clears the result and the error text, then parses `text`. False when
  // the document as a whole is unusable; apps that fail alone are left out
  // and their errors added to `errors()`.
  bool Parse(std::string_view text);

  const UpdateResponse& results() const { return results_; }
  // Messages separated by "\r\n".
  const std::string& errors() const { return errors_; }

 protected:
  // `result` is never null.
  virtual bool DoParse(std::string_view text, UpdateResponse* result) = 0;

  // Appends a printf-style message to the error text, after "\r\n" when
  // the text already holds one.
  void ParseError(const char* format, ...);

 private:
  UpdateResponse results_;
  std::string errors_;
};

// The parser of the update server's JSON answer: the secure prefix ")]}'"
// followed by {"response": {...}} of protocol "4.0". The text comes from
// the network: any input gives a result or an error, never a crash.
class JsonResponseParser final : public ResponseParser {
 public:
  JsonResponseParser() = default;
  ~JsonResponseParser() override = default;

 protected:
  bool DoParse(std::string_view text, UpdateResponse* result) override;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PROTOCOL_PARSER_H_
