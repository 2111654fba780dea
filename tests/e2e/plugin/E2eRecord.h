// What the e2e plug-in's parts share: the record file and a few text conversions.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <string>

namespace e2e {

std::string Narrow(const WCHAR* text, size_t length);
inline std::string Narrow(const WCHAR* text) {
  return text != nullptr ? Narrow(text, std::char_traits<WCHAR>::length(text)) : std::string();
}
// Takes the BSTR: the text, and the string freed.
std::string TakeBstr(BSTR text);
std::string HexResult(HRESULT hr);

// The record file's path is the value Record of HKEY_CURRENT_USER\Software\Korvane\E2E, which
// qvE2eSetup --record writes into the installation's registry (on Windows, the system's).
// One line of the record file: `entry` with "what", the thread and the tick count added.
void Record(const char* what, Json::Value entry = Json::Value(Json::objectValue));

}  // namespace e2e
