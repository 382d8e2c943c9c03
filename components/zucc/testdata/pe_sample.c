/* A small program whose code holds calls, jumps and RIP-relative loads,
   and whose data holds absolute pointers, so that the image carries
   base relocations when linked with them. */
static int counter;
static const char* const names[] = {"alpha", "beta", "gamma"};
static int (*volatile handlers[3])(int);

static int twice(int x) { return 2 * x + counter; }
static int square(int x) { return x * x - counter; }
static int negate(int x) { return -x; }

__attribute__((noinline)) static int dispatch(int i, int x) {
  if (i < 0 || i > 2) return 0;
  return handlers[i](x) + (int)names[i][0];
}

int main(int argc, char** argv) {
  (void)argv;
  handlers[0] = twice;
  handlers[1] = square;
  handlers[2] = negate;
  int total = 0;
  for (int i = 0; i < argc + 5; ++i) {
    counter += i;
    total += dispatch(i % 3, i);
  }
  return total & 0x7F;
}
