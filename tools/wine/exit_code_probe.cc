// Exits with the code given as its only argument; lets the test suite show
// that full 32-bit exit codes reach the runner.
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return static_cast<int>(std::strtoul(argv[1], nullptr, 0));
}
