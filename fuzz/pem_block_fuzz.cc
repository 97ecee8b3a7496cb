// SPDX-License-Identifier: Apache-2.0
// The PEM block decoder on arbitrary text, and the round trip of what it
// finds: EncodeBlock's output decodes to the same block with nothing left.
#include "auth/pemutil/decode.h"
#include "auth/pemutil/internal.h"
#include "fuzz_util.h"

using namespace orvane::auth::pemutil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = orvane::fuzzing::AsText(data, size);
  BlockDecodeResult r = DecodePEMBlock(in);
  if (!r.block) {
    FUZZ_CHECK(r.rest_offset == 0);
    return 0;
  }
  FUZZ_CHECK(r.rest_offset <= in.size());
  const Block& block = *r.block;
  orvane::platform::Secret text = EncodeBlock(block);
  BlockDecodeResult again = DecodePEMBlock(text.view());
  FUZZ_CHECK(again.block.has_value());
  FUZZ_CHECK(again.block->type == block.type);
  FUZZ_CHECK(again.block->headers == block.headers);
  FUZZ_CHECK(again.block->bytes == block.bytes);
  FUZZ_CHECK(again.rest_offset == text.size());
  return 0;
}
