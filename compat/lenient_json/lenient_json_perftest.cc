// Token-level parse speed against the SAX interfaces of two common JSON
// libraries, on a 10 KiB protocol-like document and a 5 MiB one. Every
// handler only counts, so the figures compare tokenising, number conversion
// and string decoding.

#include <cstdint>
#include <string>
#include <string_view>

#include "benchmark/benchmark.h"
#include "compat/lenient_json/lenient_json.h"
#include "nlohmann/json.hpp"
#include "rapidjson/document.h"
#include "rapidjson/reader.h"

namespace lenient_json {
namespace {

std::string App(int i) {
  const std::string n = std::to_string(i);
  return "{\"appid\":\"{8A69D345-D564-463C-AFF1-A69D9E530F" + n +
         "}\",\"status\":\"ok\",\"cohort\":\"1:1f:\",\"cohortname\":\"Stable "
         "\\u00e9dition\",\"ping\":{\"status\":\"ok\"},\"updatecheck\":{"
         "\"status\":\"ok\",\"urls\":{\"url\":[{\"codebase\":\"https:\\/\\/"
         "dl.example.org\\/edgedl\\/release2\\/" +
         n +
         "\\/\"},{\"codebasediff\":\"https://dl.example.org/diff/\"}]},"
         "\"manifest\":{\"version\":\"121.0.6167." +
         n +
         "\",\"packages\":{\"package\":[{\"name\":\"setup.exe\",\"fp\":\"1."
         "c0a1d5e0b9f6\",\"required\":true,\"size\":112233" +
         n +
         ",\"hash_sha256\":\"2d8b6e3cf4b5d3b7a05e7c1f9d0e6a8b2c4f5e6d7a8b9c0d1e"
         "2f3a4b5c6d7e8f\"}]},\"actions\":{\"action\":[{\"event\":\"install\","
         "\"run\":\"setup.exe\",\"arguments\":\"--verbose-logging "
         "--do-not-launch\"}]}},\"ratio\":0.25,\"delay\":-1.5e2}}";
}

// Appends entries while the text is shorter than size, then closes the brackets. The result
// overshoots size by less than one entry, its comma and the three closing bytes. A size no larger
// than the header leaves "app" as an empty list, which is still valid JSON.
std::string Document(size_t size) {
  std::string json =
      "{\"response\":{\"protocol\":\"3.1\",\"server\":\"prod\",\"daystart\":{"
      "\"elapsed_seconds\":43200,\"elapsed_days\":6000},\"app\":[";
  for (int i = 0; json.size() < size; ++i) {
    if (i > 0) {
      json += ',';
    }
    json += App(i);
  }
  return json + "]}}";
}

// Built on first use and never deleted, so every benchmark parses the same text and no destructor
// runs at exit.
const std::string& Small() {
  static const std::string* document = new std::string(Document(10 * 1024));
  return *document;
}

const std::string& Large() {
  static const std::string* document =
      new std::string(Document(5 * 1024 * 1024));
  return *document;
}

// Argument 0 selects the 10 KiB document, and any other value the 5 MiB one.
const std::string& Input(const benchmark::State& state) {
  return state.range(0) ? Large() : Small();
}

// --- This parser.

size_t g_count;

// The root context passed to Parse is nullptr, so these captureless callbacks tally into the
// global g_count. Scalars add one, while strings and keys add their byte length, so decoded text
// is read. The container openers return the context unchanged because nesting is not tracked.
constexpr Callbacks kCounting = {
    [](void*) { ++g_count; },
    [](void*, bool) { ++g_count; },
    [](void*, int32_t) { ++g_count; },
    [](void*, double) { ++g_count; },
    [](void*, std::string_view value) { g_count += value.size(); },
    [](void* list) -> void* { return list; },
    [](void* list) -> void* { return list; },
    [](void*, std::string_view key) { g_count += key.size(); },
    [](void*, std::string_view key, bool) { g_count += key.size(); },
    [](void*, std::string_view key, int32_t) { g_count += key.size(); },
    [](void*, std::string_view key, double) { g_count += key.size(); },
    [](void*, std::string_view key, std::string_view value) {
      g_count += key.size() + value.size();
    },
    [](void* dict, std::string_view) -> void* { return dict; },
    [](void* dict, std::string_view) -> void* { return dict; },
};

void BM_LenientJson(benchmark::State& state) {
  const std::string& json = Input(state);
  // Comments, hex escapes and raw newlines are on although the document uses none of them, so
  // their checks are part of the measured cost. Trailing commas and replacement stay off.
  ParseOptions options;
  options.allow_comments = true;
  options.allow_hex_byte_escapes = true;
  options.allow_newlines_in_strings = true;
  for (auto _ : state) {
    g_count = 0;
    if (!Parse(json, options, kCounting, nullptr, nullptr)) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(g_count);
  }
  // Throughput is the document length times the iteration count.
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_LenientJson)->Arg(0)->Arg(1);

// --- RapidJSON.

struct RapidHandler
    : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RapidHandler> {
  // BaseReaderHandler sends every event not overridden here to Default, container starts and ends
  // included. This tally therefore also counts containers, unlike the other handlers; the totals
  // are never compared.
  bool Default() {
    ++g_count;
    return true;
  }
  bool String(const char*, rapidjson::SizeType length, bool) {
    g_count += length;
    return true;
  }
  bool Key(const char*, rapidjson::SizeType length, bool) {
    g_count += length;
    return true;
  }
};

void BM_RapidJsonSax(benchmark::State& state) {
  const std::string& json = Input(state);
  for (auto _ : state) {
    g_count = 0;
    rapidjson::Reader reader;
    RapidHandler handler;
    rapidjson::StringStream stream(json.c_str());
    // StringStream reads up to the terminating NUL, and the flag makes RapidJSON validate UTF-8 in
    // strings.
    if (reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler)
            .IsError()) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(g_count);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_RapidJsonSax)->Arg(0)->Arg(1);

// Builds a full DOM each iteration, so allocation and tree construction are timed too.
void BM_RapidJsonDom(benchmark::State& state) {
  const std::string& json = Input(state);
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
    if (document.HasParseError()) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_RapidJsonDom)->Arg(0)->Arg(1);

// --- nlohmann-json.

struct NlohmannHandler : nlohmann::json::json_sax_t {
  // After the increment g_count is at least 1, so it converts to true and parsing goes on.
  bool null() override { return ++g_count; }
  bool boolean(bool) override { return ++g_count; }
  bool number_integer(number_integer_t) override { return ++g_count; }
  bool number_unsigned(number_unsigned_t) override { return ++g_count; }
  bool number_float(number_float_t, const string_t&) override {
    return ++g_count;
  }
  bool string(string_t& value) override {
    g_count += value.size();
    return true;
  }
  bool binary(binary_t&) override { return ++g_count; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& value) override {
    g_count += value.size();
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false aborts the parse, and sax_parse then returns false.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    return false;
  }
};

void BM_NlohmannSax(benchmark::State& state) {
  const std::string& json = Input(state);
  for (auto _ : state) {
    g_count = 0;
    NlohmannHandler handler;
    if (!nlohmann::json::sax_parse(json, &handler)) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(g_count);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_NlohmannSax)->Arg(0)->Arg(1);

}  // namespace
}  // namespace lenient_json
