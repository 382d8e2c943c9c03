#ifndef BASE_TEST_WINE_H_
#define BASE_TEST_WINE_H_

namespace base::test {

// Whether this process runs under Wine rather than Windows, for tests of
// behaviour only Windows provides (ntdll exports Wine's version query).
bool RunningUnderWine();

}  // namespace base::test

#endif  // BASE_TEST_WINE_H_
