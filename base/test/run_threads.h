#ifndef BASE_TEST_RUN_THREADS_H_
#define BASE_TEST_RUN_THREADS_H_

// RunThreads(count, body): runs body(i) for i in [0, count) on `count`
// threads and joins them. The limit only catches hangs: a run that has not
// finished after two minutes ends the test process with exit code 3 and a
// message, rather than blocking the suite until its own time-out.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

namespace base::test {

// Repeatable numbers for the drivers of a stress run: each driver seeds its
// own, so that the same seeds give the same pauses and delays.
class StressNumbers {
 public:
  explicit StressNumbers(uint32_t seed) : state_(seed) {}
  // A number in [0, bound).
  uint32_t Next(uint32_t bound) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % bound;
  }

 private:
  uint32_t state_;
};

template <typename Body>
void RunThreads(int count, Body body) {
  std::atomic<int> finished{0};
  HANDLE all_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      body(i);
      if (finished.fetch_add(1) + 1 == count) {
        ::SetEvent(all_done);
      }
    });
  }
  if (::WaitForSingleObject(all_done, 120 * 1000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "threads hung: %d of %d finished\n", finished.load(),
                 count);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 3);
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ::CloseHandle(all_done);
}

}  // namespace base::test

#endif  // BASE_TEST_RUN_THREADS_H_
