/*
 * Writes a GUID as braced lower-case hexadecimal text in the usual 8-4-4-4-12 grouping.
 */
#include "FrameworkGuid.h"

#include <cstring>

namespace framework {

CGuidText::CGuidText(const GUID& id) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* bytes = id.Data4;
  WCHAR* p = m_text;
  auto put = [&p](unsigned long long value, int count) {
    // Takes the highest digit first and keeps leading zeros: 0x2A with count 4 gives 002a.
    for (int i = count - 1; i >= 0; --i) *p++ = static_cast<WCHAR>(digits[(value >> (4 * i)) & 0xF]);
  };
  *p++ = TEXT('{');
  put(id.Data1, 8);
  *p++ = TEXT('-');
  put(id.Data2, 4);
  *p++ = TEXT('-');
  put(id.Data3, 4);
  *p++ = TEXT('-');
  put(bytes[0], 2);
  put(bytes[1], 2);
  *p++ = TEXT('-');
  for (int i = 2; i < 8; ++i) put(bytes[i], 2);
  *p++ = TEXT('}');
  *p = 0;
}

}  // namespace framework
