#ifndef COMPONENTS_ZUCC_DISASSEMBLER_H_
#define COMPONENTS_ZUCC_DISASSEMBLER_H_

// The interface through which the apply asks a disassembler for the
// references of one element and for writers that put corrected references
// back, and the no-op disassembler of plain elements.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/zucc/byte_view.h"
#include "components/zucc/image_types.h"

namespace zucc {

class Disassembler;

// Yields the references whose location lies in the range it was made for,
// in an order that the patch format depends on. Lives for one pass and must
// not outlive its disassembler or image.
class ReferenceReader {
 public:
  virtual ~ReferenceReader() = default;
  virtual std::optional<Reference> Next() = 0;
};

// Encodes a reference's target into the image bytes at its location.
class ReferenceWriter {
 public:
  virtual ~ReferenceWriter() = default;
  virtual void Put(Reference reference) = 0;
};

class NullReferenceReader : public ReferenceReader {
 public:
  std::optional<Reference> Next() override { return std::nullopt; }
};

class NullReferenceWriter : public ReferenceWriter {
 public:
  void Put(Reference) override {}
};

// Gives the bytes of a new-image reference carrying an old reference's
// encoded value. Lives for one pass.
class ReferenceMixer {
 public:
  virtual ~ReferenceMixer() = default;
  // A view of the mixer's own buffer, valid until the next Mix.
  virtual ByteView Mix(ImageOffset old_offset, ImageOffset new_offset) = 0;
};

struct ReferenceTraits {
  // Bytes the reference occupies at its location.
  uint32_t width = 0;
  TypeTag type_tag = 0;
  PoolTag pool_tag = kPoolTagNone;
};

// One kind of reference of a disassembler: its traits and the factories of
// its readers and writers, both operations of that disassembler.
struct ReferenceType {
  using ReaderFactory = std::function<std::unique_ptr<ReferenceReader>(
      Disassembler& disassembler, ImageOffset lower, ImageOffset upper)>;
  using WriterFactory = std::function<std::unique_ptr<ReferenceWriter>(
      Disassembler& disassembler, MutableByteView image)>;
  using MixerFactory = std::function<std::unique_ptr<ReferenceMixer>(
      Disassembler& disassembler, ByteView old_image, ByteView new_image)>;

  // A reader of the references located in [lower, upper).
  std::unique_ptr<ReferenceReader> MakeReader(Disassembler& disassembler,
                                              ImageOffset lower,
                                              ImageOffset upper) const;
  // A reader over the whole image.
  std::unique_ptr<ReferenceReader> MakeReader(Disassembler& disassembler) const;
  std::unique_ptr<ReferenceWriter> MakeWriter(Disassembler& disassembler,
                                              MutableByteView image) const;
  // Null when the type has no mixer factory.
  std::unique_ptr<ReferenceMixer> MakeMixer(Disassembler& disassembler,
                                            ByteView old_image,
                                            ByteView new_image) const;

  ReferenceTraits traits;
  ReaderFactory reader_factory;
  WriterFactory writer_factory;
  // Only branch types of ARM code have one; the apply never calls it.
  MixerFactory mixer_factory;
};

// The parser of one executable element. Made, and parsed once, only by
// `MakeDisassembler`; lives for one element of one apply.
class Disassembler {
 public:
  Disassembler(const Disassembler&) = delete;
  Disassembler& operator=(const Disassembler&) = delete;
  virtual ~Disassembler() = default;

  virtual ExecutableType GetExecutableType() const = 0;
  virtual std::string GetExecutableTypeName() const = 0;
  // The entry at position i has type tag i: the apply looks writers up by
  // type tag.
  virtual std::vector<ReferenceType> MakeReferenceTypes() const = 0;

  // The bytes that Parse recognised; may be shorter than the view it was
  // given.
  ByteView image() const { return image_; }
  size_t size() const { return image_.size(); }

 protected:
  Disassembler() = default;

  // Keeps the part of `image` it recognises in `image_`.
  virtual bool Parse(ByteView image) = 0;

  ByteView image_;

 private:
  friend std::unique_ptr<Disassembler> MakeDisassembler(ByteView image,
                                                        ExecutableType type);
};

// The disassembler of "NoOp": the whole view, no references.
class NoOpDisassembler : public Disassembler {
 public:
  NoOpDisassembler() = default;

  ExecutableType GetExecutableType() const override { return kExeTypeNoOp; }
  std::string GetExecutableTypeName() const override { return "(Unknown)"; }
  std::vector<ReferenceType> MakeReferenceTypes() const override { return {}; }

 protected:
  bool Parse(ByteView image) override;
};

// The parsed disassembler of `type` over `image`; nothing for a code
// without a disassembler or when parsing fails.
std::unique_ptr<Disassembler> MakeDisassembler(ByteView image,
                                               ExecutableType type);

}  // namespace zucc

#endif  // COMPONENTS_ZUCC_DISASSEMBLER_H_
