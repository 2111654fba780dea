// The native host's one-pass check of a frame against the bridge's reader: whatever the scan
// vouches for, the reader must take as an object too; the scan may only be unsure, never wrong.
#include <cstdint>
#include <string_view>

#include "JsonObjectScan.h"
#include "NativeHostFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (nmh::IsPlainJsonObject(text) && !nmh::IsReaderObject(text)) __builtin_trap();
  return 0;
}
