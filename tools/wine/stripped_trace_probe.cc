// Prints a stack trace of itself. It is built the way shipped programs are,
// its debug information moved into a file beside it, so the trace shows
// whether symbols and lines still come from that file.
#include <cstdio>
#include <string>

#include "base/debug/stack_trace.h"

__attribute__((noinline)) std::string StrippedProbeFrame() {
  std::string text = base::debug::StackTrace::Capture().ToText();
  // Keeps the call above from becoming a tail call.
  asm volatile("");
  return text;
}

int main() {
  std::fputs(StrippedProbeFrame().c_str(), stdout);
  return 0;
}
