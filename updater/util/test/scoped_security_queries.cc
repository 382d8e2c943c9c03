#include "updater/util/test/scoped_security_queries.h"

#include <atomic>

namespace updater {
namespace {

// Set from a static initialiser in the test-only program, read from any
// thread afterwards.
std::atomic<const SecurityQueries*> g_queries{nullptr};

bool UacOff() { return false; }

}  // namespace

const SecurityQueries& GetSecurityQueries() {
  const SecurityQueries* queries = g_queries.load();
  return queries ? *queries : SystemSecurityQueries();
}

void SetSecurityQueriesForTesting(const SecurityQueries* queries) {
  g_queries.store(queries);
}

const SecurityQueries& AdminWithUacOffForTesting() {
  static const SecurityQueries queries = {SystemSecurityQueries().is_user_admin,
                                          &UacOff};
  return queries;
}

}  // namespace updater
