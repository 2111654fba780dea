// The one JSON reader and writer of the extension bridge.
//
// Reading is strict: no comments, nothing after the value, duplicate keys refused, at most 64
// levels of nesting. Messages must be an object or an array at the root; page snapshots may have
// any root but are bounded in size. Writing is compact (no spaces, no line breaks) followed by one
// line feed, members in ascending name order. No jsoncpp exception leaves these functions.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>

class JsonText {
 public:
  // Deepest nesting of arrays and objects that the reader accepts.
  static constexpr unsigned MAX_DEPTH = 64;
  // Largest page snapshot text that ParseDocument accepts, in bytes.
  static constexpr size_t MAX_DOCUMENT_BYTES = 16u * 1024u * 1024u;

  // An extension message (UTF-8): its root must be an object or an array. S_OK, E_FAIL for text
  // that does not parse (out is then null), E_OUTOFMEMORY when memory runs out.
  static HRESULT ParseMessage(std::string_view utf8, Json::Value& out);
  // A page snapshot (UTF-8): any root, at most MAX_DOCUMENT_BYTES; longer text gives E_INVALIDARG.
  static HRESULT ParseDocument(std::string_view utf8, Json::Value& out);

  // The compact text of `value` followed by "\n". S_OK or E_OUTOFMEMORY (out is then empty).
  static HRESULT Write(const Json::Value& value, std::string& out);
};
