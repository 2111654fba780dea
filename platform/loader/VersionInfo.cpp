// Version information read from a module's file, and VerQueryValueW over a VS_VERSIONINFO block.
#include "LoaderInternal.h"

#include <qvplatform/resource.h>

#include <cstring>

namespace {

using qvp::loader::Span;

// The file a version query names: as given, or "name.so" for "name.dll".
std::string VersionFile(LPCWSTR fileName) {
  std::string posix = qvp::loader::MapToPosix(qvp::loader::ToUtf8(fileName));
  if (posix.empty()) return {};
  std::string found = qvp::loader::FindFileNoCase(posix);
  // The .so is tried only when no file of the given name is found, so an existing .dll wins. The
  // size test keeps substr in range.
  if (found.empty() && posix.size() > 4 && qvp::loader::EqualNoCase(posix.substr(posix.size() - 4), ".dll"))
    found = qvp::loader::FindFileNoCase(posix.substr(0, posix.size() - 4) + ".so");
  return found;
}

bool ReadVersionResource(LPCWSTR fileName, std::vector<uint8_t>& out) {
  out.clear();
  if (fileName == nullptr || fileName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::string path = VersionFile(fileName);
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<uint8_t> table;
  if (!qvp::loader::ReadResourceSectionFromFile(path, table)) {
    // ERROR_BAD_FORMAT is turned into the missing-resource error; other read errors reach the
    // caller as they are.
    if (GetLastError() == ERROR_BAD_FORMAT) SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return false;
  }
  Span version = qvp::loader::FindVersionResource({table.data(), table.size()});
  // Six bytes are the three 16-bit fields that open a block.
  if (version.data == nullptr || version.size < 6) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  // `version` points into the local table, so the bytes must be copied before that goes out of
  // scope.
  out.assign(version.data, version.data + version.size);
  return true;
}

uint16_t Word(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

size_t Align4(size_t offset) { return (offset + 3) & ~static_cast<size_t>(3); }

// One node of a version block: {length, value length, type, key, padding, value, padding, children}.
struct Node {
  size_t start = 0, end = 0;  // offsets from the block
  std::u16string key;
  size_t valueAt = 0, valueBytes = 0;
  // The length as stored: UTF-16 units for a text value, bytes for a binary one. valueBytes is in
  // bytes for both.
  uint16_t valueLength = 0;
  size_t childrenAt = 0;
};

// Reads the node at `start` and keeps it within `limit`, so a child cannot reach past its parent.
// With the key VS_VERSION_INFO (15 units) at start 0, the key's NUL is at 6 + 30 = 36, the value
// starts at Align4(38) = 40, and a 52-byte value puts the children at 92.
bool ParseNode(const uint8_t* block, size_t start, size_t limit, Node& node) {
  if (start > limit || limit - start < 6) return false;
  uint16_t length = Word(block + start);
  if (length < 6 || length > limit - start) return false;
  node.start = start;
  node.end = start + length;
  node.valueLength = Word(block + start + 2);
  uint16_t type = Word(block + start + 4);
  size_t pos = start + 6;
  node.key.clear();
  for (;; pos += 2) {
    if (pos + 2 > node.end) return false;
    uint16_t c = Word(block + pos);
    if (c == 0) break;
    node.key += static_cast<char16_t>(c);
  }
  node.valueAt = Align4(pos + 2);
  node.valueBytes = type == 1 ? static_cast<size_t>(node.valueLength) * 2 : node.valueLength;
  // An empty value skips the range test, since its aligned offset may lie past the end of the
  // node.
  if (node.valueBytes > 0 && (node.valueAt > node.end || node.valueBytes > node.end - node.valueAt)) return false;
  node.childrenAt = Align4(node.valueAt + node.valueBytes);
  return true;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  std::vector<uint8_t> version;
  if (!ReadVersionResource(fileName, version)) return 0;
  return static_cast<DWORD>(version.size());
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD size, LPVOID data) {
  if (data == nullptr || size < 6) {  // not even the header of the block
    SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::vector<uint8_t> version;
  if (!ReadVersionResource(fileName, version)) return FALSE;
  size_t copied = std::min<size_t>(size, version.size());
  memcpy(data, version.data(), copied);
  // Also true when the resource is shorter than its own stated length. A 900-byte block copied
  // into 100 bytes gets the length 100.
  if (copied >= 2 && Word(version.data()) > copied) {
    // A short buffer holds a shorter block: its length says so, so that no query reads past it.
    uint16_t length = static_cast<uint16_t>(copied);
    memcpy(data, &length, 2);
  }
  return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *buffer = nullptr;
  *length = 0;
  const auto* bytes = static_cast<const uint8_t*>(block);
  Node node;
  // The block comes without a size, so its own first word is the limit for everything below it.
  if (!ParseNode(bytes, 0, Word(bytes), node)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return FALSE;
  }
  bool atRoot = true;
  const WCHAR* p = subBlock;
  while (*p) {
    if (*p == u'\\') {
      ++p;
      continue;
    }
    std::u16string part;
    while (*p && *p != u'\\') part += *p++;
    bool found = false;
    Node child;
    // A parsed child is at least 6 bytes long, so the walk moves on and ends. Siblings start at
    // multiples of 4 from the block's start.
    for (size_t at = node.childrenAt; at < node.end; at = Align4(child.end)) {
      if (!ParseNode(bytes, at, node.end, child)) break;
      if (qvp::loader::EqualNoCase(child.key, part)) {
        found = true;
        break;
      }
    }
    if (!found) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
    node = child;
    atRoot = false;
  }
  // A path of "\" or an empty one stays at the root, which fails without a value; a deeper node
  // with an empty value succeeds with length 0.
  if (atRoot && node.valueBytes == 0) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  *buffer = const_cast<uint8_t*>(bytes + node.valueAt);
  *length = node.valueLength;
  return TRUE;
}
}
