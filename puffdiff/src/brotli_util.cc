/*
 * Decodes a whole Brotli input in one pass, using a fixed stack buffer that the decoder fills and
 * that is written out to a ByteStream after each step. The vector overload wraps its output in a
 * MemoryStream and forwards the call.
 */
#include "puffdiff/src/brotli_util.h"

#include <brotli/decode.h>

#include <memory>

#include "puffdiff/src/common.h"
#include "puffdiff/src/memory_stream.h"

namespace puffdiff {

namespace {

// 32 KiB of stack is used for each call.
constexpr size_t kBufferSize = 32768;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const {
    BrotliDecoderDestroyInstance(state);
  }
};

}  // namespace

bool BrotliDecode(const uint8_t* input, size_t input_size,
                  std::unique_ptr<ByteStream> output) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  PUFFDIFF_TEST_AND_RETURN_FALSE(decoder != nullptr);

  const uint8_t* next_in = input;
  size_t available_in = input_size;
  uint8_t buffer[kBufferSize];
  // The loop goes on until the input is used up and the stream is finished; an empty input still
  // decodes once, gets NEEDS_MORE_INPUT and fails.
  while (available_in != 0 || !BrotliDecoderIsFinished(decoder.get())) {
    // Bytes after the end of the stream would never be consumed.
    if (BrotliDecoderIsFinished(decoder.get())) {
      return false;
    }
    uint8_t* next_out = buffer;
    size_t available_out = kBufferSize;
    // NEEDS_MORE_OUTPUT just loops again after the buffer is written out, and SUCCESS ends the
    // loop.
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                      &available_out, &next_out, nullptr);
    // The whole input is here: needing more means it was cut short.
    if (result == BROTLI_DECODER_RESULT_ERROR ||
        result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return false;
    }
    // Only the bytes decoded this step are written, which can be none.
    if (!output->Write(buffer, kBufferSize - available_out)) {
      return false;
    }
  }
  return true;
}

bool BrotliDecode(const uint8_t* input, size_t input_size,
                  std::vector<uint8_t>* output) {
  PUFFDIFF_TEST_AND_RETURN_FALSE(output != nullptr);
  // The MemoryStream writes into `output` and is released when the call returns.
  return BrotliDecode(input, input_size,
                      std::make_unique<MemoryStream>(output));
}

}  // namespace puffdiff
