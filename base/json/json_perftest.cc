// Reading JSON text into a value tree and writing it back, against the DOM
// interfaces of two common JSON libraries, on a 10 KiB protocol-like
// document and a 5 MiB one.

#include <string>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "benchmark/benchmark.h"
#include "nlohmann/json.hpp"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace base {
namespace {

// One app of an update-check response, with the mix of strings, nested
// objects, small integers and the occasional double that the protocol has.
std::string App(int i) {
  const std::string n = std::to_string(i);
  return "{\"appid\":\"{4DC8B4CA-1BDA-483E-B5FA-D3C12E15B6" + n +
         "}\",\"status\":\"ok\",\"cohort\":\"1:1f:\",\"cohortname\":"
         "\"Stable \\u00e9dition\",\"ping\":{\"status\":\"ok\"},"
         "\"updatecheck\":{\"status\":\"ok\",\"urls\":{\"url\":[{"
         "\"codebase\":\"https:\\/\\/dl.example.org\\/release\\/" +
         n +
         "\\/\"},{\"codebasediff\":\"https://dl.example.org/diff/\"}]},"
         "\"manifest\":{\"version\":\"121.0.6167." +
         n +
         "\",\"packages\":{\"package\":[{\"name\":\"setup.exe\",\"fp\":"
         "\"1.c0a1d5e0b9f6\",\"required\":true,\"size\":112233" +
         n +
         ",\"hash_sha256\":\"2d8b6e3cf4b5d3b7a05e7c1f9d0e6a8b2c4f5e6d7a8b9c0d"
         "1e2f3a4b5c6d7e8f\"}]},\"actions\":{\"action\":[{\"event\":"
         "\"install\",\"run\":\"setup.exe\",\"arguments\":\"--verbose-logging"
         " --do-not-launch\"}]}},\"ratio\":0.25,\"delay\":-1.5e2,"
         "\"events\":[1,2,3,null,false]}}";
}

std::string Document(size_t size) {
  std::string json =
      "{\"response\":{\"protocol\":\"3.1\",\"server\":\"prod\",\"daystart\":{"
      "\"elapsed_seconds\":43200,\"elapsed_days\":6000},\"app\":[";
  // Whole apps are appended until the text reaches `size`, so the document ends up a little longer
  // than `size`. Each index `i` varies the app id, URL, version and size fields.
  for (int i = 0; json.size() < size; ++i) {
    if (i > 0) json += ',';
    json += App(i);
  }
  return json + "]}}";
}

const std::string& Input(const benchmark::State& state) {
  // Both function-local statics run on the first call, so both documents are built once and reused
  // by every benchmark. They are never freed.
  static const std::string* small = new std::string(Document(10 * 1024));
  static const std::string* large = new std::string(Document(5 * 1024 * 1024));
  // Argument 0 selects the 10 KiB document and argument 1 the 5 MiB one; each benchmark is
  // registered with both.
  return state.range(0) ? *large : *small;
}

// ---- Reading.

void BM_ReadJson(benchmark::State& state) {
  const std::string& json = Input(state);
  for (auto _ : state) {
    std::optional<Value> value = ReadJson(json);
    // `SkipWithError` only marks the run; the loop still continues to its normal end.
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  // Throughput is input bytes per iteration, so the three readers compare directly.
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_ReadJson)->Arg(0)->Arg(1);

void BM_RapidJsonDomRead(benchmark::State& state) {
  const std::string& json = Input(state);
  for (auto _ : state) {
    rapidjson::Document document;
    // Encoding validation is on so that this reader checks UTF-8 as the other two readers do.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_RapidJsonDomRead)->Arg(0)->Arg(1);

void BM_NlohmannRead(benchmark::State& state) {
  const std::string& json = Input(state);
  for (auto _ : state) {
    // A null callback and `false` for exceptions make a parse failure come back as a discarded
    // value instead of a throw.
    nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * json.size());
}
BENCHMARK(BM_NlohmannRead)->Arg(0)->Arg(1);

// ---- Writing the tree each library read from the same text.

void BM_WriteJson(benchmark::State& state) {
  const std::string& json = Input(state);
  // The tree is read once, outside the loop, so only writing is timed.
  const Value value = *ReadJson(json);
  size_t size = 0;
  for (auto _ : state) {
    // A fresh output each time, as the other libraries get.
    std::string out;
    if (!WriteValueAsJson(value.AsView(), &out)) state.SkipWithError("write");
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput here counts output bytes, which the last iteration recorded.
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_WriteJson)->Arg(0)->Arg(1);

void BM_RapidJsonDomWrite(benchmark::State& state) {
  const std::string& json = Input(state);
  rapidjson::Document document;
  document.Parse(json.c_str());
  size_t size = 0;
  for (auto _ : state) {
    // A fresh buffer and writer each iteration, matching the fresh string in the other write
    // benchmarks.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_RapidJsonDomWrite)->Arg(0)->Arg(1);

void BM_NlohmannWrite(benchmark::State& state) {
  const std::string& json = Input(state);
  const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
  size_t size = 0;
  for (auto _ : state) {
    // `dump()` with no indent gives compact output, like the other writers.
    std::string out = document.dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_NlohmannWrite)->Arg(0)->Arg(1);

}  // namespace
}  // namespace base
