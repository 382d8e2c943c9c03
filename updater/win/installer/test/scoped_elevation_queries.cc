#include "updater/win/installer/test/scoped_elevation_queries.h"

#include <atomic>

namespace updater {
namespace {

// Set from a static initialiser in the test-only setup program.
std::atomic<const ElevationQueries*> g_queries{nullptr};

}  // namespace

const ElevationQueries& GetElevationQueries() {
  const ElevationQueries* queries = g_queries.load();
  return queries ? *queries : SystemElevationQueries();
}

void SetElevationQueriesForTesting(const ElevationQueries* queries) {
  g_queries.store(queries);
}

}  // namespace updater
