/*
 * Decides whether a path counts as a link for deletion, using a test's predicate when one is set
 * and IsLink otherwise.
 */
#include "base/test/seams/link_predicate.h"

#include <atomic>

#include "base/files/file_operations.h"
#include "base/files/file_util.h"

namespace base {
namespace {

std::atomic<LinkPredicate> g_predicate{nullptr};

}  // namespace

void SetLinkPredicateForTesting(LinkPredicate predicate) {
  g_predicate.store(predicate);
}

bool IsLinkForDeletion(const FilePath& path) {
  const LinkPredicate predicate = g_predicate.load();
  return predicate ? predicate(path) : IsLink(path);
}

}  // namespace base
