/*
 * Turns each recorded entry into a line of UTF-8 JSON and appends it to a file whose path comes
 * from the registry. Record adds the common keys and passes the line to CRecordFile, which opens
 * the file at first use and writes under a lock, so lines from different threads do not mix.
 * Without a usable path the lines are dropped silently.
 */
#include "E2eRecord.h"

#include <cstdio>
#include <mutex>

namespace e2e {

namespace {

// The record file: appended a line at a time, so that the driver reads whole lines while the
// plug-in writes.
class CRecordFile {
 public:
  static CRecordFile& Get() {
    static CRecordFile file;
    return file;
  }

  void Write(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_file == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
  }

 private:
  CRecordFile() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, TEXT("Software\\Korvane\\E2E"), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
      return;
    }
    WCHAR path[1024] = {};
    DWORD type = 0;
    // One character less than the buffer holds, so the last one stays zero and ends the path even
    // if the stored value has no terminator.
    DWORD size = sizeof path - sizeof(WCHAR);
    const LSTATUS status = RegQueryValueExW(key, TEXT("Record"), nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ || path[0] == 0) return;
    m_file = std::fopen(Narrow(path).c_str(), "a");
  }

  std::mutex m_lock;
  FILE* m_file = nullptr;
};

}  // namespace

std::string Narrow(const WCHAR* text, size_t length) {
  if (text == nullptr || length == 0) return {};
  // This first call only measures: "ö" is one character but two bytes.
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string TakeBstr(BSTR text) {
  std::string out = text != nullptr ? Narrow(text, SysStringLen(text)) : std::string();
  // SysFreeString accepts null, so both cases end here.
  SysFreeString(text);
  return out;
}

std::string HexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

void Record(const char* what, Json::Value entry) {
  entry["what"] = what;
  entry["thread"] = static_cast<Json::UInt>(GetCurrentThreadId());
  entry["tick"] = static_cast<Json::UInt>(GetTickCount());
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  CRecordFile::Get().Write(Json::writeString(writer, entry) + "\n");
}

}  // namespace e2e
