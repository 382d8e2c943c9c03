#include "conduit/public/c/system/thunks.h"

#include <cstring>

namespace conduit {
namespace {

SystemThunkTable g_thunks = {};

}  // namespace

void SetSystemThunks(const SystemThunkTable& table) {
  std::memcpy(&g_thunks, &table, sizeof(g_thunks));
}

const SystemThunkTable& GetSystemThunks() { return g_thunks; }

}  // namespace conduit
