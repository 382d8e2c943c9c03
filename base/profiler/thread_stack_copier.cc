/*
 * Copies a thread's stack word by word, rewriting each word that points into the source range so
 * it points at the same offset in the copy. It also clones such a copy into a buffer of exactly
 * its size, moving the stack top and the stack registers along.
 */
#include "base/profiler/thread_stack_copier.h"

#include "base/check.h"

namespace base {

uintptr_t TranslateStackPointer(uintptr_t bottom, uintptr_t top,
                                uintptr_t copy_start, uintptr_t value) {
  // A value equal to `top` lies past the range and stays unchanged; for a range from 0x1000 to
  // 0x1400 copied to 0x8000, 0x1010 becomes 0x8010.
  if (value < bottom || value >= top) return value;
  return value - bottom + copy_start;
}

// Reads and writes go through volatile pointers so the compiler neither
// turns the loops into a library call nor assumes anything about the
// source, which belongs to another thread.
uintptr_t CopyStackAndRewritePointers(uintptr_t bottom, uintptr_t top,
                                      size_t alignment,
                                      uintptr_t* destination) {
  // This mask needs `alignment` to be a power of two; a bottom ending in 0x8 with alignment 16
  // starts the copy 8 bytes into `destination`.
  const uintptr_t copy_start =
      reinterpret_cast<uintptr_t>(destination) + (bottom & (alignment - 1));
  uintptr_t source = bottom;
  uintptr_t target = copy_start;
  // Bytes before the first word boundary are copied as they are, without any pointer rewriting.
  while (source < top && (source & (sizeof(uintptr_t) - 1)) != 0) {
    *reinterpret_cast<volatile uint8_t*>(target) =
        *reinterpret_cast<const volatile uint8_t*>(source);
    ++source;
    ++target;
  }
  while (source < top) {
    const uintptr_t word = *reinterpret_cast<const volatile uintptr_t*>(source);
    *reinterpret_cast<volatile uintptr_t*>(target) =
        TranslateStackPointer(bottom, top, copy_start, word);
    source += sizeof(uintptr_t);
    target += sizeof(uintptr_t);
  }
  return copy_start;
}

std::unique_ptr<StackCopyBuffer> ThreadStackCopier::CloneStack(
    const StackCopyBuffer& buffer, uintptr_t* stack_top, CONTEXT* context) {
  const uintptr_t old_bottom = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t old_top = *stack_top;
  auto clone = std::make_unique<StackCopyBuffer>(old_top - old_bottom);
  const uintptr_t new_bottom =
      CopyStackAndRewritePointers(old_bottom, old_top, 16, clone->data());
  // The copy starts at the clone's first byte only when the old buffer begins on a 16-byte
  // boundary; otherwise the process ends here.
  CHECK(new_bottom == reinterpret_cast<uintptr_t>(clone->data()));
  *stack_top = old_top - old_bottom + new_bottom;
  // The registers still point into the old buffer and are moved into the clone the same way as the
  // stack words.
  std::vector<uintptr_t> registers = GetRegistersToRewrite(context);
  for (uintptr_t& value : registers)
    value = TranslateStackPointer(old_bottom, old_top, new_bottom, value);
  SetRewrittenRegisters(context, registers);
  return clone;
}

}  // namespace base
