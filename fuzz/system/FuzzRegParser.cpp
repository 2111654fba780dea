// The ".reg" hive parser: any bytes are refused or parsed; what parses is written out and must
// parse again to the same text.
#include <qvplatform/registry.h>

#include <cstdlib>
#include <string>
#include "qvWString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  qv::WString formatted;
  if (!qvp::ParseRegFileForTest(data, size, &error, &formatted)) return 0;
  std::string bytes = "\xFF\xFE";
  for (WCHAR c : formatted) bytes += static_cast<char>(c & 0xFF), bytes += static_cast<char>(c >> 8);
  qv::WString again;
  if (!qvp::ParseRegFileForTest(bytes.data(), bytes.size(), &error, &again) || again != formatted) abort();
  return 0;
}
