// Feeds the signed-file tag readers mutated PE programs, then mutated MSI
// (compound) files, and prints one report for each. Every input ends right
// before a page that faults on any access, so a read past the file's end
// is a crash. Run on demand: tag_container_mutation_driver --inputs=N.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "base/test/mutation/mutator.h"
#include "updater/tag.h"

namespace {

// Inputs longer than the guarded buffer are cut to this many bytes before any reader sees them.
constexpr size_t kMaxSize = base::test::kGuardedBufferSize;

// Writes `v` little-endian at `at`, so Put16(s, 0, 0x0200) stores 0x00 then 0x02; indexing is
// unchecked, so the caller must have sized `s` to hold `at + 2`.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
// The four-byte form of Put16, lowest byte first, with the same sizing rule.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Encodes one DER element as tag, length, contents. Lengths under 0x80 take one byte, and longer
// ones take the 0x82 form with two big-endian length bytes, so 200 bytes of contents give tag,
// 0x82, 0x00, 0xC8.
std::string Der(uint8_t tag, std::string_view contents) {
  std::string out(1, static_cast<char>(tag));
  if (contents.size() < 0x80) {
    out += static_cast<char>(contents.size());
  } else {
    out += '\x82';
    out += static_cast<char>(contents.size() >> 8);
    out += static_cast<char>(contents.size());
  }
  return out + std::string(contents);
}

// A PE32+ program whose certificate table holds `content_info`.
std::string MakePe(std::string_view content_info) {
  // The optional header starts 24 bytes after the PE signature (4 signature bytes plus the 20-byte
  // file header). The certificate table therefore begins at 64 + 24 + 240 = 328, straight after
  // the headers, with no sections.
  constexpr size_t kPeOffset = 64;
  constexpr uint16_t kOptionalHeaderSize = 240;
  constexpr size_t kTableOffset = kPeOffset + 24 + kOptionalHeaderSize;
  std::string table(8, '\0');
  table += content_info;
  // The table is padded to a multiple of 8: 8 header bytes plus a 301-byte signature give 309,
  // rounded up to 312.
  table.resize((table.size() + 7) / 8 * 8, '\0');
  // WIN_CERTIFICATE header: total length including padding, then revision, then certificate type.
  Put32(table, 0, static_cast<uint32_t>(table.size()));
  Put16(table, 4, 0x0200);
  Put16(table, 6, 2);
  std::string pe(kTableOffset, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  // Offset 60 of the DOS header holds the file offset of the PE signature.
  Put32(pe, 60, kPeOffset);
  pe.replace(kPeOffset, 4, std::string("PE\0\0", 4));
  // Machine first, then the optional header size at offset 20 and the characteristics flags at
  // offset 22.
  Put16(pe, kPeOffset + 4, 0x8664);
  Put16(pe, kPeOffset + 20, kOptionalHeaderSize);
  Put16(pe, kPeOffset + 22, 0x0022);
  const size_t optional = kPeOffset + 24;
  // Optional-header magic. Offset 108 counts the data directories (16 here), and each directory
  // takes 8 bytes from offset 112, so entry 4, the certificate table, receives the table's file
  // offset and size.
  Put16(pe, optional, 0x20b);
  Put32(pe, optional + 108, 16);
  Put32(pe, optional + 112 + 4 * 8, kTableOffset);
  Put32(pe, optional + 112 + 4 * 8 + 4, static_cast<uint32_t>(table.size()));
  return pe + table;
}

// Tag container: the marker, a two-byte big-endian length, then the tag; a 28-byte tag gets the
// length bytes 0x00 0x1C.
std::string Container(std::string_view tag) {
  std::string text(updater::tagging::kTagMarker);
  text += static_cast<char>(tag.size() >> 8);
  text += static_cast<char>(tag.size());
  return text + std::string(tag);
}

// A signature whose last certificate has extensions, one without the tag
// and, when `tag` is not empty, one that carries it.
std::string MakeContentInfo(std::string_view tag) {
  // A signature with one certificate that has extensions but no tag.
  const std::string other_extension =
      Der(0x30, Der(0x06, "\x2b\x06\x01\x04\x01\xa4\x71\x02\x01\x01") +
                    Der(0x01, std::string(1, '\xff')) + Der(0x04, "value"));
  // tbs holds a version in [0], a serial number, five empty sequences, a one-byte [1] field and
  // the [3] extensions wrapping other_extension, so the one certificate has an extension list.
  const std::string tbs = Der(
      0x30, Der(0xa0, Der(0x02, "\x02")) + Der(0x02, "\x05") + Der(0x30, "") +
                Der(0x30, "") + Der(0x30, "") + Der(0x30, "") + Der(0x30, "") +
                Der(0x81, "\x00") + Der(0xa3, Der(0x30, other_extension)));
  const std::string certificate =
      Der(0x30, tbs + Der(0x30, "") + Der(0x03, std::string(2, '\0')));
  const std::string signed_data =
      Der(0x30, Der(0x02, "\x01") + Der(0x31, "") +
                    Der(0x30, Der(0x06, "\x2a\x86\x48")) +
                    Der(0xa0, certificate) + Der(0x31, ""));
  const std::string content_info =
      Der(0x30, Der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") +
                    Der(0xa0, signed_data));
  // With no tag, the plain signature is the untagged seed. Otherwise the library's own builder
  // adds the tag, and a build failure aborts the driver before any mutation runs.
  if (tag.empty()) return content_info;
  const std::optional<std::vector<uint8_t>> tagged =
      updater::tagging::BuildSignedDataWithTag(
          {reinterpret_cast<const uint8_t*>(content_info.data()),
           content_info.size()},
          {reinterpret_cast<const uint8_t*>(tag.data()), tag.size()});
  CHECK(tagged);
  return std::string(tagged->begin(), tagged->end());
}

// The corpus reads whole, so that mutations start deep in the readers.
std::vector<std::string> CheckedCorpus(
    std::vector<std::string> corpus,
    std::unique_ptr<updater::tagging::TaggedFile> (*read)(
        std::span<const uint8_t>)) {
  // Each seed is read from ordinary memory, not the guarded buffer, and a seed that fails to read
  // aborts the run.
  for (const std::string& input : corpus) {
    CHECK(read({reinterpret_cast<const uint8_t*>(input.data()), input.size()}));
  }
  return corpus;
}

// One untagged and one tagged program, so the corpus starts from both forms.
std::vector<std::string> MakePeCorpus() {
  return CheckedCorpus(
      {MakePe(MakeContentInfo({})),
       MakePe(MakeContentInfo(Container("appguid={8A69D345}&appname=A")))},
      &updater::tagging::ReadTagFromPeFile);
}

// kFree marks an unused FAT entry or directory link, and kEnd closes a sector chain.
constexpr size_t kSector = 512;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;

std::string DirectoryEntry(std::u16string_view name, uint8_t type,
                           uint32_t start, uint32_t size) {
  // A 128-byte directory entry. The name length counts bytes including the terminator, so "Root
  // Entry" (10 characters) stores 22.
  std::string entry(128, '\0');
  for (size_t i = 0; i < name.size(); ++i) Put16(entry, 2 * i, name[i]);
  Put16(entry, 64, static_cast<uint16_t>((name.size() + 1) * 2));
  entry[66] = static_cast<char>(type);
  Put32(entry, 68, kFree);  // no siblings
  Put32(entry, 72, kFree);
  // The root (type 5) points at entry 1, the signature entry, as its only child; other entries
  // have no child.
  Put32(entry, 76, type == 5 ? 1 : kFree);  // the root's child
  // Starting sector and stream size. The root's values are overwritten later when a mini stream
  // exists.
  Put32(entry, 116, start);
  Put32(entry, 120, size);
  return entry;
}

// A version 3 compound file with 512-byte sectors: the FAT in sector 0,
// the directory in sector 1, and the signature stream in regular sectors
// from sector 2 on, or, under 4096 bytes, in the mini stream (its mini FAT
// in sector 2, the mini stream from sector 3 on).
std::string MakeCompoundFile(const std::string& signature) {
  // 4096 is also the mini stream cutoff written at header offset 56, so the signature is stored
  // where its size says it belongs.
  const bool mini = signature.size() < 4096;
  // One FAT sector maps 128 sectors, so every chain added must fit within sectors 2 to 127.
  std::vector<uint32_t> fat(kSector / 4, kFree);
  // Sector 0 gets the value the format reserves for FAT sectors, and the directory in sector 1 is
  // a one-sector chain.
  fat[0] = 0xFFFFFFFD;
  fat[1] = kEnd;
  // Sectors 0 and 1 are placeholders. The directory and the FAT are written into them only after
  // every chain is added, because add_chain still changes fat and the root entry.
  std::string sectors(2 * kSector, '\0');
  std::string root = DirectoryEntry(u"Root Entry", 5, kEnd, 0);
  uint32_t signature_start = 2;
  std::string header(kSector, '\0');
  // Appends `data` padded to whole sectors and links them in the FAT, then returns the first
  // sector. For 4200 bytes after the first two sectors: count is 9, the sectors are 2 to 10,
  // fat[2] = 3 and so on up to fat[10] = kEnd.
  const auto add_chain = [&](const std::string& data) {
    const uint32_t first = static_cast<uint32_t>(sectors.size() / kSector);
    const size_t count = (data.size() + kSector - 1) / kSector;
    for (size_t i = 0; i < count; ++i)
      fat[first + i] =
          i + 1 < count ? static_cast<uint32_t>(first + i + 1) : kEnd;
    std::string padded = data;
    padded.resize(count * kSector, '\0');
    sectors += padded;
    return first;
  };
  // Header offset 60 names the first mini FAT sector; it stays kEnd unless a mini stream is built.
  Put32(header, 60, kEnd);
  if (mini) {
    // Mini sectors are 64 bytes, so a 1000-byte signature takes 16, chained 0 to 15 in the mini
    // FAT. The mini FAT's remaining 0xFF bytes read as kFree entries.
    const size_t mini_count = (signature.size() + 63) / 64;
    std::string mini_fat(kSector, '\xff');
    for (size_t i = 0; i < mini_count; ++i)
      Put32(mini_fat, 4 * i,
            i + 1 < mini_count ? static_cast<uint32_t>(i + 1) : kEnd);
    // The mini FAT goes first, into sector 2, and the mini stream follows from sector 3. The root
    // entry records the mini stream's start and padded size, and the signature entry starts at
    // mini sector 0.
    Put32(header, 60, add_chain(mini_fat));
    Put32(header, 64, 1);
    std::string stream = signature;
    stream.resize(mini_count * 64, '\0');
    Put32(root, 116, add_chain(stream));
    Put32(root, 120, static_cast<uint32_t>(stream.size()));
    signature_start = 0;
  } else {
    signature_start = add_chain(signature);
  }
  // Two 128-byte entries plus 256 zero bytes fill the 512-byte directory sector.
  std::string directory =
      root +
      DirectoryEntry(u"\u0005DigitalSignature", 2, signature_start,
                     static_cast<uint32_t>(signature.size())) +
      std::string(256, '\0');
  sectors.replace(kSector, kSector, directory);
  // The FAT is written into sector 0 last, after every add_chain call has set its entries.
  for (size_t i = 0; i < fat.size(); ++i) Put32(sectors, 4 * i, fat[i]);
  // The signature, then the version 3 fields in order: minor and major version, byte order,
  // 512-byte sectors (shift 9), 64-byte mini sectors (shift 6), one FAT sector, the directory at
  // sector 1, the 4096-byte cutoff, no DIFAT sectors, and a first header DIFAT slot naming sector
  // 0 with the other 108 slots free.
  header.replace(0, 8, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1");
  Put16(header, 24, 0x3e);
  Put16(header, 26, 3);
  Put16(header, 28, 0xfffe);
  Put16(header, 30, 9);
  Put16(header, 32, 6);
  Put32(header, 44, 1);
  Put32(header, 48, 1);
  Put32(header, 56, 4096);
  Put32(header, 68, kEnd);
  Put32(header, 76, 0);
  for (size_t i = 1; i < 109; ++i) Put32(header, 76 + 4 * i, kFree);
  return header + sectors;
}

std::vector<std::string> MakeMsiCorpus() {
  // The second seed's 4200-character tag pushes the signature past 4096 bytes, so the corpus
  // covers both the mini stream and regular sectors.
  return CheckedCorpus({MakeCompoundFile(MakeContentInfo({})),
                        MakeCompoundFile(MakeContentInfo(Container(
                            "appguid=a&x=" + std::string(4200, 'p'))))},
                       &updater::tagging::ReadTagFromMsiFile);
}

// Copies the input so that its last byte sits just before the faulting page. The returned span
// points into that buffer, not into `input`.
std::span<const uint8_t> Guarded(std::string_view input) {
  const size_t size = std::min(input.size(), kMaxSize);
  uint8_t* data = base::test::GuardedBufferEnd() - size;
  std::memcpy(data, input.data(), size);
  return {data, size};
}

std::span<const uint8_t> AsSpan(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads the tag, writes a new one and reads the result back. What a
// damaged file turns into need not read back, but when it does it carries
// the new tag.
void ReadAndRetag(std::unique_ptr<updater::tagging::TaggedFile> file,
                  std::unique_ptr<updater::tagging::TaggedFile> (*read)(
                      std::span<const uint8_t>),
                  const std::string& new_tag) {
  // A null file means the reader refused the input, so there is nothing more to check.
  if (!file) return;
  // The parsed tag is thrown away; parsing runs only so that a malformed container is exercised
  // here.
  if (std::optional<std::vector<uint8_t>> tag = file->GetTagBytes())
    updater::tagging::ParseTagBuffer(*tag);
  const std::string container = Container(new_tag);
  std::optional<std::vector<uint8_t>> image =
      file->SetTagBytes(AsSpan(container));
  // Refusing to retag is allowed; producing an empty image is not.
  if (!image) return;
  CHECK(!image->empty());
  // The image is read back from the heap, not from the guarded buffer.
  std::unique_ptr<updater::tagging::TaggedFile> again = read(*image);
  if (!again) return;
  CHECK(again->GetTagBytes().has_value());
  CHECK(updater::tagging::ParseTagBuffer(*again->GetTagBytes()) == new_tag);
}

void ReadPe(std::string_view input) {
  ReadAndRetag(updater::tagging::ReadTagFromPeFile(Guarded(input)),
               &updater::tagging::ReadTagFromPeFile, "appguid=x");
}

// kNewTag is 12 + 4200 = 4212 bytes, so with its container the signature passes the 4096-byte
// cutoff.
void ReadMsi(std::string_view input) {
  // Large enough for regular sectors.
  static const std::string kNewTag = "appguid=y&p=" + std::string(4200, 'q');
  ReadAndRetag(updater::tagging::ReadTagFromMsiFile(Guarded(input)),
               &updater::tagging::ReadTagFromMsiFile, kNewTag);
}

}  // namespace

int main(int argc, char** argv) {
  // Tokens the mutator can splice in, shared by both runs: the tag marker, DER headers with long
  // and short lengths, and the tag extension OID.
  const std::vector<std::string> der_tokens = {
      std::string(updater::tagging::kTagMarker),
      "\x30\x82",
      "\x30\x81",
      "\xa0\x82",
      "\xa3",
      "\x06\x0b",
      "\x04\x82",
      std::string(
          reinterpret_cast<const char*>(updater::tagging::kTagExtensionOid),
          sizeof(updater::tagging::kTagExtensionOid)),
  };
  // The PE tokens match what MakePe writes: the PE signature, the optional-header magic 0x20b, and
  // the certificate revision and type.
  std::vector<std::string> pe_tokens = der_tokens;
  pe_tokens.insert(pe_tokens.end(),
                   {std::string("PE\0\0", 4), std::string("\x0b\x02", 2),
                    std::string("\x00\x02\x02\x00", 4)});
  // The compound-file tokens: the sector values 0xFFFFFFFC to 0xFFFFFFFF as little-endian words,
  // the 4096 cutoff, and one two-byte value.
  std::vector<std::string> msi_tokens = der_tokens;
  msi_tokens.insert(
      msi_tokens.end(),
      {std::string("\xff\xff\xff\xff"), std::string("\xfe\xff\xff\xff"),
       std::string("\xfd\xff\xff\xff"), std::string("\xfc\xff\xff\xff"),
       std::string("\x00\x10\x00\x00", 4), std::string("\x24\x00", 2)});
  // The PE run goes first. A nonzero result ends the program before the MSI run, and both runs get
  // the same arguments.
  const int pe = base::test::MutationDriverMain(argc, argv, "tag_container_pe",
                                                MakePeCorpus(), ReadPe,
                                                std::move(pe_tokens));
  if (pe != 0) return pe;
  return base::test::MutationDriverMain(argc, argv, "tag_container_msi",
                                        MakeMsiCorpus(), ReadMsi,
                                        std::move(msi_tokens));
}
