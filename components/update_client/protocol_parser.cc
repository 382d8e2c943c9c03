/*
 * Parses a protocol 4.0 JSON update response into an UpdateResponse. The text must begin with a
 * fixed prefix and then hold a "response" dictionary whose "protocol" is "4.0". ParseApp then
 * reads each entry of "apps" on its own, descending into "updatecheck", its "pipelines" and their
 * "operations". An app that fails is left out and its message is appended to the parser's error
 * text, while the other apps are kept. Parse clears the previous results and errors before each
 * run, so one parser can be reused.
 */
#include "components/update_client/protocol_parser.h"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/json/json_reader.h"
#include "base/values.h"

namespace update_client {

namespace {

// The prefix is stripped before the JSON read; text that lacks it is rejected outright.
constexpr std::string_view kSecurePrefix = ")]}'";
constexpr char kProtocolVersion[] = "4.0";
// 2^53: the sizes above it are not exact in a double.
constexpr double kMaxExactSize = 9007199254740992.0;

// Either the string member `key` or the error that names it.
bool GetRequiredString(const base::ValueDict& dict, std::string_view key,
                       std::string* value, std::string* error) {
  // FindString gives null both for a missing key and for a non-string value, so both cases report
  // "Missing <key>".
  const std::string* found = dict.FindString(key);
  if (!found) {
    *error = "Missing " + std::string(key);
    return false;
  }
  *value = *found;
  return true;
}

std::string GetNestedString(const base::ValueDict& dict, std::string_view outer,
                            std::string_view inner,
                            const std::string& default_value) {
  // A missing or non-dictionary outer member, or a non-string inner one, yields the default.
  const base::ValueDict* nested = dict.FindDict(outer);
  if (!nested) return default_value;
  const std::string* value = nested->FindString(inner);
  return value ? *value : default_value;
}

std::optional<std::string> FindOptionalString(const base::ValueDict& dict,
                                              std::string_view key) {
  const std::string* value = dict.FindString(key);
  if (!value) return std::nullopt;
  return *value;
}

bool ParseOperation(const base::Value& node, UpdateResponse::Operation* result,
                    std::string* error) {
  const base::ValueDict* operation = node.GetIfDict();
  if (!operation) {
    *error = "'operation' contains a non-dictionary.";
    return false;
  }
  if (!GetRequiredString(*operation, "type", &result->type, error))
    return false;
  // Hashes that are absent become empty strings rather than errors.
  result->sha256_out = GetNestedString(*operation, "out", "sha256", "");
  result->sha256_in = GetNestedString(*operation, "in", "sha256", "");
  result->sha256_previous =
      GetNestedString(*operation, "previous", "sha256", "");
  if (const std::string* path = operation->FindString("path"))
    result->path = *path;
  if (const std::string* arguments = operation->FindString("arguments"))
    result->arguments = *arguments;
  // Negative sizes and sizes of 2^53 or more leave `size` at its default; a fractional size is
  // truncated toward zero, so 10.7 becomes 10.
  if (std::optional<double> size = operation->FindDouble("size");
      size && *size >= 0 && *size < kMaxExactSize) {
    result->size = static_cast<int64_t>(*size);
  }
  // A single bad URL entry fails the whole operation, and with it the whole app.
  if (const base::ValueList* urls = operation->FindList("urls")) {
    for (const base::Value& url_node : *urls) {
      const base::ValueDict* url_dict = url_node.GetIfDict();
      if (!url_dict) {
        *error = "url node is not a dict";
        return false;
      }
      std::string text;
      if (!GetRequiredString(*url_dict, "url", &text, error)) return false;
      url::Url url(text);
      if (!url.IsValid()) {
        *error = "operation contains a malformed url";
        return false;
      }
      result->urls.push_back(std::move(url));
    }
  }
  return true;
}

bool ParsePipelines(const base::ValueList& pipelines,
                    std::vector<UpdateResponse::Pipeline>* result,
                    std::string* error) {
  for (const base::Value& node : pipelines) {
    const base::ValueDict* pipeline_dict = node.GetIfDict();
    if (!pipeline_dict) {
      *error = "'pipeline' contains a non-dictionary.";
      return false;
    }
    UpdateResponse::Pipeline pipeline;
    // A pipeline without "operations" is still added, with an empty operation list.
    if (const std::string* id = pipeline_dict->FindString("pipeline_id"))
      pipeline.pipeline_id = *id;
    if (const base::ValueList* operations =
            pipeline_dict->FindList("operations")) {
      for (const base::Value& operation_node : *operations) {
        UpdateResponse::Operation operation;
        if (!ParseOperation(operation_node, &operation, error)) return false;
        pipeline.operations.push_back(std::move(operation));
      }
    }
    result->push_back(std::move(pipeline));
  }
  return true;
}

bool ParseApp(const base::Value& node, UpdateResponse::App* result,
              std::string* error) {
  const base::ValueDict* app = node.GetIfDict();
  if (!app) {
    *error = "'app' is not a dictionary.";
    return false;
  }
  // The cohort members are read before the required checks and stay nullopt when absent or not
  // strings.
  result->cohort = FindOptionalString(*app, "cohort");
  result->cohort_name = FindOptionalString(*app, "cohortname");
  result->cohort_hint = FindOptionalString(*app, "cohorthint");
  if (!GetRequiredString(*app, "appid", &result->app_id, error) ||
      !GetRequiredString(*app, "status", &result->status, error)) {
    return false;
  }
  // An app whose status is not "ok" succeeds with only its id, status and cohorts; no
  // "updatecheck" is required for it.
  if (result->status != "ok") return true;

  if (const base::ValueList* data = app->FindList("data")) {
    for (const base::Value& data_node : *data) {
      const base::ValueDict* data_dict = data_node.GetIfDict();
      // Unlike pipelines and operations, a non-dictionary data entry is skipped without error.
      if (!data_dict) continue;
      UpdateResponse::Data item;
      if (const std::string* index = data_dict->FindString("index"))
        item.index = *index;
      if (const std::string* text = data_dict->FindString("#text"))
        item.text = *text;
      result->data.push_back(std::move(item));
    }
  }

  const base::ValueDict* update_check = app->FindDict("updatecheck");
  if (!update_check) {
    *error = "'updatecheck' node is missing or not a dictionary.";
    return false;
  }
  for (const auto& [key, value] : *update_check) {
    // Only keys that start with '_' and carry string values are kept, so "_foo": "bar" is copied
    // while "_n": 3 is skipped.
    if (!key.empty() && key[0] == '_' && value.is_string())
      result->custom_attributes[key] = value.GetString();
  }
  // This overwrites the app-level status, so an app marked "ok" ends up with the update check's
  // status, such as "noupdate", and still counts as parsed.
  if (!GetRequiredString(*update_check, "status", &result->status, error))
    return false;
  if (result->status != "ok") return true;

  std::string next_version;
  if (!GetRequiredString(*update_check, "nextversion", &next_version, error))
    return false;
  result->next_version = base::Version::ConstructFromString(next_version);
  if (!result->next_version.IsValid()) {
    *error = "Invalid version: '" + next_version + "'.";
    return false;
  }

  const base::ValueList* pipelines = update_check->FindList("pipelines");
  // An update with a valid version but no "pipelines" list is accepted, with no pipelines.
  if (!pipelines) return true;
  return ParsePipelines(*pipelines, &result->pipelines, error);
}

}  // namespace

bool ResponseParser::Parse(std::string_view text) {
  // Results and errors from a previous call are discarded before the new parse.
  results_ = UpdateResponse();
  errors_.clear();
  return DoParse(text, &results_);
}

void ResponseParser::ParseError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  // vsnprintf consumes a va_list, so a copy is used to measure and the original is used to write;
  // the extra byte holds the terminator, which is trimmed afterwards.
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string message;
  // A zero or negative length leaves the message empty, but it is still appended, with its
  // separator when errors already exist.
  if (length > 0) {
    message.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(length));
  }
  va_end(args);
  // Messages are joined with CRLF: an app missing "appid" and then one missing "status" give
  // "Missing appid\r\nMissing status".
  if (!errors_.empty()) errors_ += "\r\n";
  errors_ += message;
}

bool JsonResponseParser::DoParse(std::string_view text,
                                 UpdateResponse* result) {
  CHECK(result);
  if (text.empty()) {
    ParseError("Empty JSON.");
    return false;
  }
  if (!text.starts_with(kSecurePrefix)) {
    ParseError("Missing secure JSON prefix.");
    return false;
  }
  std::optional<base::ValueDict> root =
      base::ReadJsonDict(text.substr(kSecurePrefix.size()), 0, 200);
  // A root that is malformed or not a dictionary fails here.
  if (!root) {
    ParseError("JSON read error.");
    return false;
  }
  const base::ValueDict* response = root->FindDict("response");
  if (!response) {
    ParseError(
        "Missing 'response' element or 'response' is not a "
        "dictionary.");
    return false;
  }
  const std::string* protocol = response->FindString("protocol");
  if (!protocol) {
    ParseError("Missing/non-string protocol.");
    return false;
  }
  if (*protocol != kProtocolVersion) {
    ParseError("Incorrect protocol. (expected '%s', found '%s')",
               kProtocolVersion, protocol->c_str());
    return false;
  }
  // "daystart" is optional, and a non-integer "elapsed_days" is ignored.
  if (const base::ValueDict* daystart = response->FindDict("daystart")) {
    if (std::optional<int32_t> days = daystart->FindInt("elapsed_days"))
      result->daystart_elapsed_days = *days;
  }

  const base::ValueList* apps = response->FindList("apps");
  // A response without "apps" succeeds with no apps.
  if (!apps) return true;
  for (const base::Value& node : *apps) {
    UpdateResponse::App app;
    std::string error;
    if (ParseApp(node, &app, &error)) {
      result->apps.push_back(std::move(app));
    } else {
      // The message is passed as an argument to "%s" so that any '%' in it is not read as a format
      // directive.
      ParseError("%s", error.c_str());
    }
  }
  // The result is true even when every app failed, so callers must look at the errors and at which
  // apps were returned.
  return true;
}

}  // namespace update_client
