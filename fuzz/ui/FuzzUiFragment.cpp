// Arbitrary bytes through the fragment parser, the tag scanner and the width reader. The first
// bytes choose the scanner's offsets, so that offsets beyond and before the text are tried too.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ToolbarPageBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) {
    return 0;
  }
  int16_t from = 0;
  int16_t tagEnd = 0;
  std::memcpy(&from, data, 2);
  std::memcpy(&tagEnd, data + 2, 2);
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);  // stops at a NUL when read as C text
  const char* html = text.c_str();

  CStringA css;
  CStringA body;
  int32_t width = -1;
  ToolbarPageBuilder::ParseFragment(html, &css, &body, &width);
  if (body.GetLength() > static_cast<int>(text.size())) {
    __builtin_trap();
  }

  CStringA name;
  int32_t end = 0;
  for (int32_t pos = from, steps = 0; steps < 64; ++steps) {
    const int32_t start = ToolbarPageBuilder::FindNextTag(html, &name, &end, pos, (steps & 1) == 0);
    if (start < 0) {
      break;
    }
    if (end <= start || name.IsEmpty()) {
      __builtin_trap();
    }
    CStringA value;
    const int32_t at = ToolbarPageBuilder::GetWidthAttribute(html, end, &value, start);
    if (at >= 0 && (at + value.GetLength() > end || value.IsEmpty())) {
      __builtin_trap();
    }
    pos = end;
  }
  CStringA value;
  ToolbarPageBuilder::GetWidthAttribute(html, tagEnd, &value, from);
  CStringA page(html);
  ToolbarPageBuilder::FillTemplate(&page, (size & 1) != 0, css, body);
  return 0;
}
