/*
 * Reads named members of a parsed JSON message into typed request parameters. Each reader looks
 * its member up through JsonMember::Find, tests it and only then stores it, so a false return
 * leaves the parameter's earlier value in place. Where a JSON value has to be written out as text,
 * running out of memory is thrown as std::bad_alloc and not reported as false.
 */
#include "RequestParam.h"

#include <cstring>
#include <new>

#include "JsonText.h"
#include "Utf8Text.h"
#include "qvWString.h"

namespace JsonMember {

const Json::Value* Find(const Json::Value& message, const char* name) {
  // jsoncpp's find raises an error on arrays and scalars, so these are answered with null here.
  if (!message.isObject()) {
    return nullptr;
  }
  return message.find(name, name + std::strlen(name));
}

// The view points into the member's own storage and holds only while that value lives unchanged.
bool StringView(const Json::Value& member, std::string_view& utf8) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!member.isString()) {
    return false;
  }
  // A string made by type alone has no text yet: it reads as empty.
  utf8 =
      member.getString(&begin, &end) ? std::string_view(begin, static_cast<size_t>(end - begin)) : std::string_view();
  return true;
}

// A string gives its own text, an array or object its JSON with the writer's line feed: [1,2]
// gives "[1,2]" and a line feed. Numbers, booleans and null give false.
bool ReadText(const Json::Value& message, const char* name, std::string& utf8) {
  const Json::Value* member = Find(message, name);
  if (member == nullptr) {
    return false;
  }
  std::string_view text;
  if (StringView(*member, text)) {
    utf8.assign(text);
    return true;
  }
  if (member->isArray() || member->isObject()) {
    if (FAILED(JsonText::Write(*member, utf8))) {
      throw std::bad_alloc();
    }
    return true;
  }
  return false;
}

// Goes by the stored type, so a real such as 5.0 is refused here although ReadIntParam accepts it.
bool IsInteger(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
      return value.asLargestInt() <= INT32_MAX;
    case Json::uintValue:
      return value.asLargestUInt() <= static_cast<Json::LargestUInt>(INT32_MAX);
    default:
      return false;
  }
}

int32_t IntegerValue(const Json::Value& value) { return value.asInt(); }

DWORD CallerThreadId(const Json::Value& message) {
  const Json::Value* member = Find(message, "caller_thread_id");
  if (member == nullptr || !IsInteger(*member)) {
    // A missing member, a non-integer and a real 0 all look the same to the caller.
    return 0;
  }
  return static_cast<DWORD>(IntegerValue(*member));
}

}  // namespace JsonMember

qv::WString JsonValueToString(const Json::Value& value) {
  std::string text;
  if (FAILED(JsonText::Write(value, text))) {
    throw std::bad_alloc();
  }
  // The writer's final line feed stays in the result, and a string value keeps its quotes.
  return Utf8Text::ToWide(text);
}

bool ReadStringParam(RequestParam<qv::WString>& param, const Json::Value& message) {
  // A string, the usual member, is converted from its text in place.
  const Json::Value* member = JsonMember::Find(message, param.name);
  std::string_view text;
  if (member != nullptr && JsonMember::StringView(*member, text)) {
    Utf8Text::ToWide(text, param.value);
    return true;
  }
  std::string utf8;
  if (!JsonMember::ReadText(message, param.name, utf8)) {
    return false;
  }
  param.value = Utf8Text::ToWide(utf8);
  return true;
}

bool ReadJsonParam(RequestParam<Json::Value>& param, const Json::Value& message) {
  const Json::Value* member = JsonMember::Find(message, param.name);
  // The type that param.value has before the call is the type required: preset to an empty array,
  // it accepts only arrays.
  if (member == nullptr || member->type() != param.value.type()) {
    return false;
  }
  param.value = *member;
  return true;
}

bool ReadBoolParam(RequestParam<bool>& param, const Json::Value& message) {
  const Json::Value* member = JsonMember::Find(message, param.name);
  // Only true and false pass; the numbers 0 and 1 are not converted.
  if (member == nullptr || !member->isBool()) {
    return false;
  }
  param.value = member->asBool();
  return true;
}

bool ReadIntParam(RequestParam<int32_t>& param, const Json::Value& message) {
  const Json::Value* member = JsonMember::Find(message, param.name);
  // jsoncpp's isInt: an integer in range, or a real with no fraction in range.
  if (member == nullptr || !member->isInt()) {
    return false;
  }
  // A whole real is converted here: 7.0 is stored as 7, while 7.5 was refused above.
  param.value = member->asInt();
  return true;
}

bool ReadUIntParam(RequestParam<uint32_t>& param, const Json::Value& message) {
  const Json::Value* member = JsonMember::Find(message, param.name);
  if (member == nullptr || *member < Json::Value(0)) {
    return false;
  }
  param.value = member->asUInt();
  return true;
}
