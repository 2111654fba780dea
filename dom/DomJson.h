// The page objects' JSON and string helpers: every text goes through the bridge's one reader and
// writer; members are read through const access only.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <string>
#include <string_view>

namespace dom {

// Wide text as UTF-8 through the snapshot reader (any root, bounded). E_FAIL when it does not
// parse or is too long.
HRESULT ParseWide(const WCHAR* text, Json::Value& out);
// Compact text; E_OUTOFMEMORY.
HRESULT WriteJson(const Json::Value& value, std::string& out);
// The member of an object, null when absent or the value is null; throws for an array or scalar.
const Json::Value* Member(const Json::Value& object, const char* name);
// A new BSTR from UTF-8 text; E_OUTOFMEMORY.
HRESULT AllocBstrUtf8(const std::string& text, BSTR* out);
// "%" and two hexadecimal digits become that byte; false for a bad escape or %00.
bool PercentDecode(std::string_view text, std::string& out);

}  // namespace dom
