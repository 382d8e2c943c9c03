// A program (or, built as a library, a DLL) for the tag reader's tests to
// sign; it does nothing.
#ifdef TAG_TEST_LIBRARY
extern "C" __declspec(dllexport) int TagTestLibrary() { return 0; }
#else
int main() { return 0; }
#endif
