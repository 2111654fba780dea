// Typed members of an incoming extension message, and the readers that every handler takes them
// out with.
//
// A reader first requires that the message is a JSON object holding a member of that name; it
// answers false and leaves the parameter's value as it was otherwise, or when the member has a
// type it does not take.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <cstdint>
#include <string>
#include <string_view>
#include "qvWString.h"

// One named member; the name is the member's UTF-8 (ASCII) name, `value` starts as the type's
// empty value or the caller's default.
template <class T>
struct RequestParam {
  const char* name;
  T value{};
};

// A string member as it stands; an array or object member as its JSON text (JsonValueToString).
// Numbers, booleans and null are refused.
bool ReadStringParam(RequestParam<qv::WString>& param, const Json::Value& message);
// A member whose JSON type is the type the parameter's value was given (an array, for example).
bool ReadJsonParam(RequestParam<Json::Value>& param, const Json::Value& message);
// JSON true or false only.
bool ReadBoolParam(RequestParam<bool>& param, const Json::Value& message);
// A whole number in the signed 32-bit range: an integer, or a real without fraction.
bool ReadIntParam(RequestParam<int32_t>& param, const Json::Value& message);
// Refuses a member that orders below the integer 0 (null, negative integers); any other member is
// converted by jsoncpp's unsigned 32-bit conversion: booleans give 0 or 1, reals their whole part.
// A member it cannot convert (a string, array, object, a negative real or a number beyond 32 bits)
// raises jsoncpp's error (a std::exception), which the calling handler catches as its failure.
bool ReadUIntParam(RequestParam<uint32_t>& param, const Json::Value& message);

// The compact JSON text of `value` followed by a line feed, as wide text. Throws std::bad_alloc
// when memory runs out.
qv::WString JsonValueToString(const Json::Value& value);

namespace JsonMember {

// The member `name` of `message`, or null when `message` is no object or has no such member.
const Json::Value* Find(const Json::Value& message, const char* name);

// The string reader's rule in UTF-8: a string as it stands, an array or object as its JSON text.
bool ReadText(const Json::Value& message, const char* name, std::string& utf8);

// A string member's UTF-8 text in place, valid while the message is; false for a member of another
// type.
bool StringView(const Json::Value& member, std::string_view& utf8);

// The answers' "integer": a JSON whole number (not a real) at most 2^31 - 1. A larger positive one
// is not an integer; one below -2^31 is, but IntegerValue refuses it with jsoncpp's range error.
bool IsInteger(const Json::Value& value);
int32_t IntegerValue(const Json::Value& value);

// The thread an answer names in "caller_thread_id": an integer taken as a DWORD; 0 when the member
// is absent or no integer (an answer that names no thread).
DWORD CallerThreadId(const Json::Value& message);

}  // namespace JsonMember
