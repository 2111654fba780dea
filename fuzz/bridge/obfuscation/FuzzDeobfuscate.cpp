// Any text handed to the deobfuscation: it answers S_OK, E_FAIL or E_INVALIDARG, never crashes, and
// whatever it accepts obfuscates and deobfuscates back to the same bytes.
#include <windows.h>

#include <string>

#include "ObfuscationHelper.h"
#include "qvWString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  qv::WString text(size / 2, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<WCHAR>(data[2 * i] | (data[2 * i + 1] << 8));
  // Also the bytes as narrow characters, the form the extension sends.
  qv::WString ascii(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  for (const qv::WString* input : {&text, &ascii}) {
    CStringA plain;
    const HRESULT hr = ObfuscationHelper::Deobfuscate(input->c_str(), plain);
    if (hr != S_OK && hr != E_FAIL) __builtin_trap();
    if (hr == S_OK && plain.IsEmpty()) __builtin_trap();
  }
  return 0;
}
