/*
 * Keeps the override in a global that GetCupKey prefers over the built-in key; a second live scope
 * fails the CHECK.
 */
#include "components/update_client/test/scoped_cup_key.h"

#include <utility>

#include "base/check.h"

namespace update_client {
namespace {

const CupKey* g_key = nullptr;

}  // namespace

CupKey GetCupKey() { return g_key ? *g_key : GetBuiltInCupKey(); }

ScopedCupKeyForTesting::ScopedCupKeyForTesting(CupKey key) {
  CHECK(!g_key);
  g_key = new CupKey(std::move(key));
}

ScopedCupKeyForTesting::~ScopedCupKeyForTesting() {
  delete g_key;
  g_key = nullptr;
}

}  // namespace update_client
