// The version-resource reader of a file. The first byte chooses the input's form: the whole file,
// or the resource table alone, wrapped into a well-formed image so that the table's parser and
// the version block's reader get the input.
#include <windows.h>

#include "../../tests/platform/loader/ImageWriter.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "qvWString.h"

namespace {

const std::string& FuzzFile() {
  static const std::string path = "/tmp/qv-fuzz-version-" + std::to_string(getpid()) + ".so";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<uint8_t> file =
      data[0] & 1 ? qvtest::ImageWithResourceTable(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  FILE* f = fopen(FuzzFile().c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  qv::WString path(FuzzFile().begin(), FuzzFile().end());

  DWORD handle = 0;
  DWORD length = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (length == 0) return 0;
  std::vector<uint8_t> block(length);
  // Also a buffer shorter than the block: queries must stay inside what was copied.
  DWORD copied = (data[0] & 2) ? length / 2 + 1 : length;
  if (!GetFileVersionInfoW(path.c_str(), handle, copied, block.data())) return 0;
  const WCHAR* queries[] = {TEXT("\\"), TEXT("\\VarFileInfo\\Translation"),
                            TEXT("\\StringFileInfo\\040904b0\\CompanyName"), TEXT("\\StringFileInfo"),
                            TEXT("\\\\StringFileInfo\\\\040904B0\\\\ProductVersion")};
  for (const WCHAR* query : queries) {
    LPVOID value = nullptr;
    UINT valueLength = 0;
    if (VerQueryValueW(block.data(), query, &value, &valueLength) && value != nullptr && valueLength > 0) {
      volatile uint8_t sink = static_cast<const uint8_t*>(value)[0];
      (void)sink;
    }
  }
  return 0;
}
