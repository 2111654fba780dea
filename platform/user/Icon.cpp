// Icons from RT_GROUP_ICON resources that hold ".ico" file bytes.
#include <qvplatform/resource.h>
#include <qvplatform/usersys.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// Keeps icons as copies of ".ico" file bytes in a table keyed by handle value. LoadIconW checks a
// resource's bytes and stores them, CopyIcon stores a second copy under a handle of its own, and
// DestroyIcon drops one entry without touching other copies. g_lock guards both the table and the
// handle counter.
struct Icon {
  std::vector<BYTE> bytes;
};

std::mutex g_lock;
std::unordered_map<uintptr_t, std::unique_ptr<Icon>> g_icons;
// Starts above zero, so that a handle is not mistaken for NULL, and only counts up, so a destroyed
// icon's handle is not given out again.
uintptr_t g_next = 0x10000;

uint16_t Read16(const BYTE* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// An ICONDIR with at least one entry, every image inside the data.
bool IsIconFile(const BYTE* data, size_t size) {
  if (data == nullptr || size < 6 || Read16(data) != 0 || Read16(data + 2) != 1) return false;
  size_t count = Read16(data + 4);
  // Must precede the loop, which reads the entries: two images need 6 + 16 * 2 = 38 bytes.
  if (count == 0 || size < 6 + 16 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    const BYTE* entry = data + 6 + 16 * i;
    // 64 bits wide, so that offset + bytes cannot wrap past the size check.
    uint64_t bytes = Read32(entry + 8);
    uint64_t offset = Read32(entry + 12);
    if (bytes == 0 || offset < 6 + 16 * count || offset + bytes > size) return false;
  }
  return true;
}

HICON Store(std::vector<BYTE> bytes) {
  auto icon = std::make_unique<Icon>();
  icon->bytes = std::move(bytes);
  std::lock_guard<std::mutex> guard(g_lock);
  uintptr_t handle = g_next;
  g_next += 4;
  g_icons.emplace(handle, std::move(icon));
  return reinterpret_cast<HICON>(handle);
}

}  // namespace

namespace qvp {

bool GetIconBytesForTest(HICON icon, std::vector<BYTE>& out) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto found = g_icons.find(reinterpret_cast<uintptr_t>(icon));
  if (found == g_icons.end()) return false;
  out = found->second->bytes;
  return true;
}

}  // namespace qvp

extern "C" {

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
  // The system's predefined icons do not exist here.
  if (hInstance == nullptr || lpIconName == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  HMODULE module = reinterpret_cast<HMODULE>(hInstance);
  HRSRC found = FindResourceW(module, lpIconName, RT_GROUP_ICON);
  if (found == nullptr) return nullptr;  // FindResourceW set the error
  HGLOBAL loaded = LoadResource(module, found);
  DWORD size = SizeofResource(module, found);
  const BYTE* data = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
  // Also refuses the null data left by a failed load.
  if (!IsIconFile(data, size)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return Store(std::vector<BYTE>(data, data + size));
}

HICON WINAPI CopyIcon(HICON hIcon) {
  std::vector<BYTE> bytes;
  // The lookup releases g_lock before Store takes it; the mutex is not recursive.
  if (!qvp::GetIconBytesForTest(hIcon, bytes)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return Store(std::move(bytes));
}

BOOL WINAPI DestroyIcon(HICON hIcon) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_icons.erase(reinterpret_cast<uintptr_t>(hIcon)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
