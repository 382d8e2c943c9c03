#ifndef BASE_TEST_SEAMS_LINK_PREDICATE_H_
#define BASE_TEST_SEAMS_LINK_PREDICATE_H_

// The test programs' `IsLinkForDeletion`: `IsLink` until a test names its
// own predicate. Shipped programs link `IsLink` alone.

namespace base {

class FilePath;

using LinkPredicate = bool (*)(const FilePath& path);

// Null restores `IsLink`.
void SetLinkPredicateForTesting(LinkPredicate predicate);

}  // namespace base

#endif  // BASE_TEST_SEAMS_LINK_PREDICATE_H_
