/*
 * Keeps the single sink in an atomic function pointer, so installing, testing and calling it need
 * no lock; Log loads the pointer once and calls that copy.
 */
#include "compat/lenient_json/log_facade.h"

#include <atomic>

namespace lenient_json {
namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

LogSink SetLogSink(LogSink sink) {
  return g_sink.exchange(sink, std::memory_order_acq_rel);
}

bool IsLogEnabled() {
  return g_sink.load(std::memory_order_acquire) != nullptr;
}

void Log(LogLevel level, std::string_view message) {
  LogSink sink = g_sink.load(std::memory_order_acquire);
  if (!sink) {
    return;
  }
  sink(level, message);
}

}  // namespace lenient_json
