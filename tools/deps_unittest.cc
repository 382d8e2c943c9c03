// Each third-party library links statically and answers one real call under
// Wine, and the test prefix serves what Wine itself lacks.
#include <windows.h>

#include <oleauto.h>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <double-conversion/double-conversion.h>
#include <google/protobuf/stubs/common.h>
#include <lzma.h>
#include <openssl/sha.h>
#include <unicode/ucnv.h>
#include <unicode/uidna.h>
#include <unzip.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "LzmaDec.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "gtest/gtest.h"
#include "tools/testdata/toolchain_probe.h"
#include "tools/testdata/toolchain_probe.pb.h"

namespace {

TEST(DepsTest, ZlibAndMinizip) {
  const char kText[] = "hello";
  // The length 5 leaves out the literal's terminating NUL, and the starting value 0 begins a fresh
  // checksum.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(kText), 5), 0x3610a686u);
  // Opening a missing archive fails cleanly rather than crashing.
  EXPECT_EQ(unzOpen64("Z:\\no\\such\\archive.zip"), nullptr);
}

TEST(DepsTest, OpenSslDigest) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // A one-shot call; comparing the first and last of the 32 digest bytes is enough to show a real
  // digest was computed.
  SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

TEST(DepsTest, IcuConvertersAndIdnaData) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("windows-1252", &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  UChar out[8];
  // Converts a single input byte into at most 8 UTF-16 units; n counts the units written.
  const int32_t n = ucnv_toUChars(converter, out, 8, "\x80", 1, &status);
  // Closed before the status checks, so a failing ASSERT still leaves no converter open.
  ucnv_close(converter);
  ASSERT_TRUE(U_SUCCESS(status));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(out[0], 0x20AC);  // The euro sign.

  // ICU calls do nothing when handed a failed status, so it is reset before the next call.
  status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_DEFAULT, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // The initializer fills in the struct's size field, which ICU checks before using it.
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  char ascii[64];
  // The literal is split because a hex escape would swallow the following 'c' as another digit; -1
  // marks NUL-terminated input, and len counts bytes without a terminator.
  const int32_t len =
      uidna_nameToASCII_UTF8(idna,
                             "b\xC3\xBC"
                             "cher.de",
                             -1, ascii, sizeof(ascii), &info, &status);
  uidna_close(idna);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(std::string(ascii, len), "xn--bcher-kva.de");
}

TEST(DepsTest, BrotliRoundTrip) {
  const std::string input(1000, 'x');
  // The worst-case bound sizes the buffer; encoded_size goes in as its capacity and comes back as
  // the bytes written.
  size_t encoded_size = BrotliEncoderMaxCompressedSize(input.size());
  std::string encoded(encoded_size, '\0');
  ASSERT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
      input.size(), reinterpret_cast<const uint8_t*>(input.data()),
      &encoded_size, reinterpret_cast<uint8_t*>(encoded.data())));
  std::string decoded(input.size(), '\0');
  // The output capacity is exactly the input's size, so a decoder producing more or fewer bytes
  // fails the round trip.
  size_t decoded_size = decoded.size();
  ASSERT_EQ(BrotliDecoderDecompress(
                encoded_size, reinterpret_cast<const uint8_t*>(encoded.data()),
                &decoded_size, reinterpret_cast<uint8_t*>(decoded.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(decoded, input);
}

TEST(DepsTest, XzAndLzmaSdk) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // UINT64_MAX sets no memory limit; only decoder setup is exercised, and lzma_end frees it.
  ASSERT_EQ(lzma_stream_decoder(&stream, UINT64_MAX, 0), LZMA_OK);
  lzma_end(&stream);

  CLzmaDec decoder;
  LzmaDec_Construct(&decoder);
  // lc=3, lp=0, pb=2 and a 64 KiB dictionary: the classic header.
  const Byte props[LZMA_PROPS_SIZE] = {0x5d, 0x00, 0x00, 0x01, 0x00};
  // Captureless lambdas convert to the plain function pointers the allocator struct holds.
  ISzAlloc alloc = {[](ISzAllocPtr, size_t size) { return malloc(size); },
                    [](ISzAllocPtr, void* p) { free(p); }};
  ASSERT_EQ(LzmaDec_Allocate(&decoder, props, LZMA_PROPS_SIZE, &alloc), SZ_OK);
  LzmaDec_Free(&decoder, &alloc);
}

TEST(DepsTest, DoubleConversionShortest) {
  char buffer[32];
  double_conversion::StringBuilder builder(buffer, sizeof(buffer));
  ASSERT_TRUE(double_conversion::DoubleToStringConverter::EcmaScriptConverter()
                  .ToShortest(0.1, &builder));
  EXPECT_STREQ(builder.Finalize(), "0.1");
}

TEST(DepsTest, AbseilAndProtobuf) {
  absl::flat_hash_map<std::string, int> map = {{"a", 1}};
  EXPECT_EQ(map["a"], 1);
  // Zero-padding widens 0xbeef to eight digits and 1 to sixteen.
  EXPECT_EQ(absl::StrFormat("%08x-%016llX", 0xbeefu, 1ull),
            "0000beef-0000000000000001");
  // The version macro is major times a million plus minor times a thousand plus patch, so the
  // division yields the major version.
  EXPECT_EQ(GOOGLE_PROTOBUF_VERSION / 1000000, 3);
  // Checks that the generated headers match the linked library.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
}

TEST(DepsTest, ProtobufLiteRoundTrip) {
  toolchain_probe::Probe probe;
  probe.set_name("probe");
  probe.add_values(7);
  toolchain_probe::Probe parsed;
  ASSERT_TRUE(parsed.ParseFromString(probe.SerializeAsString()));
  EXPECT_EQ(parsed.name(), "probe");
  ASSERT_EQ(parsed.values_size(), 1);
  EXPECT_EQ(parsed.values(0), 7u);
}

TEST(DepsTest, TypeLibraryFromResourcesLoads) {
  wchar_t path[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  ITypeLib* type_lib = nullptr;
  // REGKIND_NONE loads the library from the binary's resources without registering it.
  ASSERT_EQ(LoadTypeLibEx(path, REGKIND_NONE, &type_lib), S_OK);
  ITypeInfo* info = nullptr;
  EXPECT_EQ(type_lib->GetTypeInfoOfGuid(IID_IToolchainProbe, &info), S_OK);
  if (info) info->Release();
  type_lib->Release();
}

TEST(DepsTest, PrefixServesProcessPrng) {
  HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr,
                                  LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(module, nullptr) << GetLastError();
  using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
  auto process_prng = reinterpret_cast<ProcessPrngFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")));
  ASSERT_NE(process_prng, nullptr);
  unsigned char a[32] = {}, b[32] = {};
  EXPECT_TRUE(process_prng(a, sizeof(a)));
  EXPECT_TRUE(process_prng(b, sizeof(b)));
  // Two 32-byte draws from a working generator differ except by negligible chance.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
}

TEST(DepsTest, WindowsReportsVersion10) {
  // The prefix is set to Windows 10; RtlGetVersion is not shimmed.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto rtl_get_version =
      reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(rtl_get_version, nullptr);
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  // The call returns an NTSTATUS, where 0 means success.
  ASSERT_EQ(rtl_get_version(&info), 0);
  EXPECT_EQ(info.dwMajorVersion, 10u);
}

}  // namespace
