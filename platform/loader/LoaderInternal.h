// Shared pieces of the loader area: text conversion, path mapping and the image table of a module.
#pragma once

#include <qvplatform/loader.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvp::loader {

std::string ToUtf8(const WCHAR* text);
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(const std::string& text);

bool EqualNoCase(const std::string& a, const std::string& b);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);

// The file-system path of a Windows path (the file area's mapping), "" when it names nothing.
std::string MapToPosix(const std::string& windowsPath);
// The path as the code sees it (the file area's mapping back).
std::u16string MapFromPosix(const std::string& posixPath);

// The existing file `path`, or the entry of its folder whose name equals its name without regard
// to case; "" when neither exists.
std::string FindFileNoCase(const std::string& path);

// The bytes of the resource table of an image, read from the file (bounds checked); false when
// the file cannot be read or holds no table (last error set).
bool ReadResourceSectionFromFile(const std::string& path, std::vector<uint8_t>& table);

// The resource table inside a loaded module's memory, or {nullptr, 0}.
struct Span {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
Span ResourceSectionOfModule(HMODULE module);

}  // namespace qvp::loader

namespace qvp::loader {
bool IsDataFileModule(HMODULE module);
// The resource table of a module loaded as a data file.
Span DataFileResources(HMODULE module);
}  // namespace qvp::loader

namespace qvp::loader {
// The version resource (RT_VERSION, VS_VERSION_INFO first) inside a resource table.
Span FindVersionResource(Span table);
}  // namespace qvp::loader
