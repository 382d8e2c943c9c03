#include "base/check.h"

#include <cstdio>

namespace logging {

CheckError::CheckError(const char* file, int line, const char* condition)
    : file_(file), line_(line) {
  stream_ << "Check failed: " << condition << ". ";
}

CheckError::~CheckError() {
  const std::string text = stream_.str();
  std::fprintf(stderr, "[FATAL:%s:%d] %s\n", file_, line_, text.c_str());
  std::fflush(stderr);
  IMMEDIATE_CRASH();
}

}  // namespace logging
