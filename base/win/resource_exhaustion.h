#ifndef BASE_WIN_RESOURCE_EXHAUSTION_H_
#define BASE_WIN_RESOURCE_EXHAUSTION_H_

namespace base::win {

// Ends the process with the fatal message "System resource exhausted." when
// a system resource that nothing can work without has run out.
[[noreturn]] void OnResourceExhausted();

}  // namespace base::win

#endif  // BASE_WIN_RESOURCE_EXHAUSTION_H_
