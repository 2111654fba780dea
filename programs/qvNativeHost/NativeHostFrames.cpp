#include "NativeHostFrames.h"

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "JsonObjectScan.h"
#include "JsonText.h"

namespace nmh {

bool IsCallerOrigin(std::string_view argument) {
  constexpr std::string_view kScheme = "chrome-extension://";
  if (argument.size() != kScheme.size() + 32 + 1 || argument.substr(0, kScheme.size()) != kScheme ||
      argument.back() != '/')
    return false;
  for (char c : argument.substr(kScheme.size(), 32)) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

bool IsReaderObject(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // The strict conversion refuses every ill-formed sequence, overlong forms and surrogates too.
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) <= 0)
    return false;
  try {
    Json::Value message;
    return SUCCEEDED(JsonText::ParseMessage(text, message)) && message.isObject();
  } catch (const std::exception&) {
    return false;  // jsoncpp throws past its stack limit, and memory may run out
  }
}

bool IsPlainJsonObject(std::string_view text, JsonObjectScan::Scratch& scratch) {
  return JsonObjectScan::IsPlainObject(text, scratch);
}

bool IsPlainJsonObject(std::string_view text) {
  // The call's own: a thread-local object with a destructor is unsafe where thread-local storage
  // is emulated (mingw-w64 frees the storage before such destructors run at the thread's end).
  JsonObjectScan::Scratch scratch;
  return IsPlainJsonObject(text, scratch);
}

bool IsExtensionMessage(std::string_view text, JsonObjectScan::Scratch& scratch) {
  if (text.empty() || text.size() > MAX_FRAME_FROM_BROWSER) return false;
  // Nearly every frame is plain JSON, which one pass vouches for; a tree is built only for the rest.
  return IsPlainJsonObject(text, scratch) || IsReaderObject(text);
}

bool IsExtensionMessage(std::string_view text) {
  JsonObjectScan::Scratch scratch;
  return IsExtensionMessage(text, scratch);
}

void EncodeFrame(std::string_view text, std::string& frame) {
  const uint32_t length = static_cast<uint32_t>(text.size());
  // Appended rather than sized first: a megabyte frame is then written once, not zeroed before.
  frame.clear();
  frame.reserve(sizeof length + text.size());
  frame.append(reinterpret_cast<const char*>(&length), sizeof length);
  frame.append(text.data(), text.size());
}

std::string EncodeFrame(std::string_view text) {
  std::string frame;
  EncodeFrame(text, frame);
  return frame;
}

bool CFrameReader::ReadExactly(void* buffer, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD read = 0;
    if (!m_source.Read(static_cast<char*>(buffer) + done, size - done, &read) || read == 0) return false;
    done += read;
  }
  return true;
}

CFrameReader::Outcome CFrameReader::Next(std::string& frame) {
  uint32_t length = 0;
  if (!ReadExactly(&length, sizeof length)) {
    frame.clear();
    return Outcome::Ended;
  }
  m_length = length;
  if (length > MAX_FRAME_FROM_BROWSER) {
    // Read to its end in chunks, so that the next frame starts where it should.
    std::vector<char> chunk(64 * 1024);
    DWORD left = length;
    while (left > 0) {
      DWORD part = left < chunk.size() ? left : static_cast<DWORD>(chunk.size());
      if (!ReadExactly(chunk.data(), part)) {
        frame.clear();
        return Outcome::Ended;
      }
      left -= part;
    }
    frame.clear();
    return Outcome::TooLarge;
  }
  // Sized from the last frame's size: the bytes that stay are overwritten, not zeroed first.
  frame.resize(length);
  if (!ReadExactly(frame.data(), length)) {
    frame.clear();
    return Outcome::Ended;
  }
  return Outcome::Frame;
}

}  // namespace nmh
