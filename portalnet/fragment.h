#ifndef PORTALNET_FRAGMENT_H_
#define PORTALNET_FRAGMENT_H_

// Names of pieces of a node link's shared memory.
//
// `BufferId`: one buffer of a link's memory; 0 is the primary buffer.
// `FragmentDescriptor`: buffer, offset and size; its 16 bytes also travel
//   in node messages, so a received one is only a claim until it resolved
//   against a known buffer.
// `Fragment`: a descriptor and, once its buffer is known here, the address
//   of its first byte. A fragment is null, pending (its buffer is not known
//   yet) or addressable.

#include <cstdint>

namespace portalnet {

using BufferId = uint64_t;
inline constexpr BufferId kInvalidBufferId = ~uint64_t{0};

struct FragmentDescriptor {
  uint64_t buffer_id = kInvalidBufferId;
  uint32_t offset = 0;
  uint32_t size = 0;

  bool is_null() const { return buffer_id == kInvalidBufferId; }
  friend bool operator==(const FragmentDescriptor&,
                         const FragmentDescriptor&) = default;
};
static_assert(sizeof(FragmentDescriptor) == 16);

class Fragment {
 public:
  Fragment() = default;
  // Pending.
  explicit Fragment(const FragmentDescriptor& descriptor)
      : descriptor_(descriptor) {}
  Fragment(const FragmentDescriptor& descriptor, void* address)
      : descriptor_(descriptor), address_(address) {}

  bool is_null() const { return descriptor_.is_null(); }
  bool is_pending() const { return !is_null() && !address_; }
  bool is_addressable() const { return !is_null() && address_; }

  const FragmentDescriptor& descriptor() const { return descriptor_; }
  BufferId buffer_id() const { return descriptor_.buffer_id; }
  uint32_t offset() const { return descriptor_.offset; }
  uint32_t size() const { return descriptor_.size; }
  void* address() const { return address_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(address_); }

 private:
  FragmentDescriptor descriptor_;
  void* address_ = nullptr;
};

}  // namespace portalnet

#endif  // PORTALNET_FRAGMENT_H_
