// Page method calls ("chromeDOMMethodCall") and the answers that come back for them
// ("chromeHtmlMessage", "collectURLsResponse").
#include <atlstr.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "DomCallKey.h"
#include "JScriptProxy.h"
#include "NativeHostMessage.h"
#include "RequestParam.h"
#include "Utf8Text.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvValueCollectionConvert.h"

namespace {

// The view borrows the string's own buffer, so it is good only while `text` lives unchanged. The
// length comes from the string, not from a search for a zero byte.
std::string_view TextOf(const CStringA& text) {
  return std::string_view(text.GetString(), static_cast<size_t>(text.GetLength()));
}

// The text of one "chromeDOMMethodCall", written as the bridge's JSON writer writes an object
// (compact, names in ascending byte order, control characters and everything past ASCII escaped,
// one line feed at the end) but straight into the text: a page request waits for it.
class CDomCallText {
 public:
  // The text must stay alive until Write.
  void Text(const char* name, std::string_view value) { Add(name, Kind::Text).text = value; }
  // The value is written signed because the answer side accepts only numbers in the int32_t range.
  // A thread id of 4000000000 goes out as -294967296, and the cast to DWORD in HandleMethodAnswer
  // turns the echoed number back into 4000000000.
  void Number(const char* name, uint32_t value) { Add(name, Kind::Number).number = static_cast<int32_t>(value); }
  void Flag(const char* name, bool value) { Add(name, Kind::Flag).flag = value; }

  // Sorting here lets the callers add members in whatever order suits them. By byte order an
  // upper-case letter comes before an underscore, so "callerId" precedes "caller_thread_id", and
  // "messageName" precedes "method_name". Equal names are not merged: a name added twice would be
  // written twice.
  void Write(std::string& out) {
    std::sort(m_members, m_members + m_count,
              [](const Member& a, const Member& b) { return std::strcmp(a.name, b.name) < 0; });
    // An estimate that spares reallocations, not a limit. The 16 per member covers quotes, colon,
    // comma and the longest number: 4 + 11 characters for -2147483648. Escapes can make a text
    // longer than counted, and then the string simply grows.
    size_t size = 2;
    for (size_t i = 0; i < m_count; ++i) size += std::strlen(m_members[i].name) + m_members[i].text.size() + 16;
    out.clear();
    out.reserve(size);
    out.push_back('{');
    for (size_t i = 0; i < m_count; ++i) {
      const Member& member = m_members[i];
      if (i != 0) out.push_back(',');
      out.push_back('"');
      // Names go out unescaped, so they must be plain ASCII literals without quotes or
      // backslashes, as those in BuildDomMethodCall are.
      out.append(member.name);
      out.append("\":");
      switch (member.kind) {
        case Kind::Text: AppendQuoted(out, member.text); break;
        case Kind::Number: {
          char digits[16];
          // The error code can be ignored: an int32_t needs at most 11 characters and the buffer
          // has 16. to_chars writes no terminating zero, hence the append by length.
          const auto end = std::to_chars(digits, digits + sizeof digits, member.number).ptr;
          out.append(digits, static_cast<size_t>(end - digits));
          break;
        }
        case Kind::Flag: out.append(member.flag ? "true" : "false"); break;
      }
    }
    out.append("}\n");
  }

 private:
  enum class Kind { Text, Number, Flag };
  // Holds borrowed pointers only: the name and the text belong to the caller. For numbers and
  // flags `text` stays empty, which keeps the size sum in Write right.
  struct Member {
    const char* name = nullptr;
    Kind kind = Kind::Text;
    std::string_view text;
    int32_t number = 0;
    bool flag = false;
  };

  // Returns the new slot so that the caller fills in the one field that fits `kind`. A ninth
  // member throws instead of writing past the array; in BuildDomMethodCall that happens inside its
  // try block. A method that needs more than two members of its own needs a larger MAX_MEMBERS.
  Member& Add(const char* name, Kind kind) {
    if (m_count == MAX_MEMBERS) throw std::length_error("too many members");
    Member& member = m_members[m_count++];
    member.name = name;
    member.kind = kind;
    return member;
  }

  // One character or UTF-16 code unit of a string.
  static void AppendUnit(std::string& out, unsigned unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    switch (unit) {
      case '"': out.append("\\\""); return;
      case '\\': out.append("\\\\"); return;
      case '\b': out.append("\\b"); return;
      case '\f': out.append("\\f"); return;
      case '\n': out.append("\\n"); return;
      case '\r': out.append("\\r"); return;
      case '\t': out.append("\\t"); return;
      default: break;
    }
    // 0x7F passes unescaped, since JSON demands escapes only below 0x20, for the quote and for the
    // backslash. The fast loop in AppendQuoted draws the same line, so both routes write a
    // character alike.
    if (unit >= 0x20 && unit < 0x80) {
      out.push_back(static_cast<char>(unit));
      return;
    }
    const char escape[] = {'\\',          'u', HEX[(unit >> 12) & 15], HEX[(unit >> 8) & 15], HEX[(unit >> 4) & 15],
                           HEX[unit & 15]};
    out.append(escape, sizeof escape);
  }

  static void AppendQuoted(std::string& out, std::string_view utf8) {
    out.push_back('"');
    // Decides the route for the whole text. Without a byte of 0x80 or above, bytes and characters
    // are the same and runs can be copied as they are; a single such byte sends the entire text
    // through the UTF-16 conversion.
    const bool ascii =
        std::none_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (ascii) {
      size_t plain = 0;  // start of the characters not yet appended, which need no escape
      for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        // A character that needs no escape only lengthens the current run. For a"b the loop stops
        // at i = 1, appends the run "a", then the escaped quote, and sets `plain` to 2; the append
        // after the loop adds "b".
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(utf8.data() + plain, i - plain);
        AppendUnit(out, c);
        plain = i + 1;
      }
      // The run after the last escape. A text with nothing to escape, the usual case for ids and
      // names, is copied here in one piece.
      out.append(utf8.data() + plain, utf8.size() - plain);
    } else {
      // Each UTF-16 unit past ASCII is one escape (a pair for a character beyond the first
      // plane); an invalid sequence is U+FFFD, so that the text stays valid.
      for (const WCHAR unit : Utf8Text::ToWide(utf8)) AppendUnit(out, static_cast<unsigned>(unit));
    }
    out.push_back('"');
  }

  // The most a call has: six of every call's and two of its method's own.
  static constexpr size_t MAX_MEMBERS = 8;
  Member m_members[MAX_MEMBERS];
  size_t m_count = 0;
};

// Up to the first zero byte, as a narrow collection text is; `buffer` gives it its end.
bool StoreText(qv::IKeyValueCollection* collection, uint64_t key, std::string_view utf8, std::string& buffer) {
  // The pointer handed over is valid only until `buffer` is assigned again, which the next
  // StoreText with the same buffer does. A text with a zero byte inside, such as "ab", zero, "cd",
  // is stored as "ab".
  buffer.assign(utf8);
  return collection->SetStringA(key, buffer.c_str());
}

// An answer's members as the bridge's reader built them.
class CTreeAnswer {
 public:
  // Keeps a reference, so the message must outlive this object. HandleMethodAnswer is a template
  // over this class and CPlainAnswer; a method added to one for its use must exist in the other
  // with the same results.
  explicit CTreeAnswer(const Json::Value& message) : m_message(message) {}
  bool Has(const char* name) const { return JsonMember::Find(m_message, name) != nullptr; }
  bool Text(const char* name, std::string_view& out) const {
    const Json::Value* member = JsonMember::Find(m_message, name);
    return member != nullptr && JsonMember::StringView(*member, out);
  }
  bool Integer(const char* name, int32_t& out) const {
    const Json::Value* member = JsonMember::Find(m_message, name);
    if (member == nullptr || !JsonMember::IsInteger(*member)) return false;
    out = JsonMember::IntegerValue(*member);
    return true;
  }
  bool Flag(const char* name, bool& out) const {
    const Json::Value* member = JsonMember::Find(m_message, name);
    if (member == nullptr || !member->isBool()) return false;
    out = member->asBool();
    return true;
  }
  // jsoncpp's conversion of a present member: a real gives its whole part, a text raises its error.
  int32_t WholeNumber(const char* name) const { return JsonMember::Find(m_message, name)->asInt(); }

 private:
  const Json::Value& m_message;
};

// An answer's members as the one pass over its text noted them. Read only when Sure: then each
// reads as the reader would read it.
class CPlainAnswer {
 public:
  using Kind = JsonObjectScan::Member::Kind;
  // Keeps a reference to the scan result, and the texts it returns are views that the scan noted,
  // so both the scan and the text beneath it must outlive this object and those views.
  explicit CPlainAnswer(const JsonObjectScan::TopLevel& top) : m_top(top) {}

  // Every member noted, none an escaped string, an object or an array, every number a 32-bit
  // integer without fraction or exponent: the reader's own conversions then agree with these.
  bool Sure() const {
    // If a member had been left out of the notes, Has could call it absent and a default would
    // silently take its place.
    if (!m_top.AllNoted()) return false;
    for (size_t i = 0; i < m_top.notedCount; ++i) {
      const JsonObjectScan::Member& member = m_top.noted[i].value;
      int32_t ignored = 0;
      // One doubtful member makes the whole answer unsure, even one that no method reads. 3.0, 1e3
      // and 3000000000 all fail ParseInteger, so HandlePlainChromeHtmlMessage declines such an
      // answer and leaves it to the parsed tree.
      if (member.kind == Kind::Other || (member.kind == Kind::Number && !ParseInteger(member.text, ignored)))
        return false;
    }
    return true;
  }
  bool Has(const char* name) const { return m_top.Find(name) != nullptr; }
  bool Text(const char* name, std::string_view& out) const {
    const JsonObjectScan::Member* member = m_top.Find(name);
    if (member == nullptr || member->kind != Kind::String) return false;
    // The noted characters can be used as the value because Sure has ruled out strings with
    // escapes.
    out = member->text;
    return true;
  }
  bool Integer(const char* name, int32_t& out) const {
    const JsonObjectScan::Member* member = m_top.Find(name);
    return member != nullptr && member->kind == Kind::Number && ParseInteger(member->text, out);
  }
  bool Flag(const char* name, bool& out) const {
    const JsonObjectScan::Member* member = m_top.Find(name);
    if (member == nullptr || (member->kind != Kind::True && member->kind != Kind::False)) return false;
    out = member->kind == Kind::True;
    return true;
  }
  // What is left once Sure and no integer: a literal, or a text that the reader refuses to convert.
  int32_t WholeNumber(const char* name) const {
    // Needs a member that is present, Sure to have held and Integer to have failed; under those
    // conditions no number gets here. True gives 1, false and null give 0, as jsoncpp's asInt
    // does. The exception for a text matches the error asInt raises, so both routes fail the same
    // way.
    const JsonObjectScan::Member* member = m_top.Find(name);
    if (member->kind == Kind::String) throw std::invalid_argument("a text is no number");
    return member->kind == Kind::True ? 1 : 0;
  }

 private:
  static bool ParseInteger(std::string_view text, int32_t& out) {
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    // Ten digits are enough for the int32_t range, and the limit keeps the sum far from
    // overflowing int64_t: at most 9999999999. An empty text or a lone minus sign is refused as
    // well.
    if (text.empty() || text.size() > 10) return false;
    int64_t value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    // The sign is applied before the range test because the range is not symmetric: -2147483648 is
    // accepted, 2147483648 is not. `out` is written only on success.
    if (value < INT32_MIN || value > INT32_MAX) return false;
    out = static_cast<int32_t>(value);
    return true;
  }

  const JsonObjectScan::TopLevel& m_top;
};

// A string member of an answer: `fallback` when absent; false when present with another type.
template <class TAnswer>
bool ReadAnswerText(const TAnswer& message, const char* name, std::string_view fallback, std::string_view& out) {
  if (!message.Has(name)) {
    out = fallback;
    return true;
  }
  return message.Text(name, out);
}

}  // namespace

// Turns a request collection into a native-host message: the common keys are read first, then
// those of the named method, and only a complete set is written as JSON and passed to
// NativeHostMessage::Create. `out` is set to null before anything can fail, and `methodName` is
// changed only on success.
HRESULT JScriptProxy::BuildDomMethodCall(uint32_t browserKind, qv::IKeyValueCollection* request,
                                         qv::IKeyValueCollection** out, std::string* methodName) {
  if (out != nullptr) {
    *out = nullptr;
  }
  if (request == nullptr || out == nullptr) {
    QV_TRACE_ERROR(200, TEXT("BuildDomMethodCall: no request"));
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    CDomCallText call;
    CStringA method;
    if (!qv::GetStringValueA(request, DomCallKey::MethodName, method)) {
      QV_TRACE_ERROR(201, TEXT("BuildDomMethodCall: no method name"));
      return E_FAIL;
    }
    // The page's answer carries this id back, and HandleMethodAnswer passes it to StartAnswer and
    // SetResult. The call must therefore be built on the thread to which the answer is to be
    // assigned.
    call.Number("caller_thread_id", GetCurrentThreadId());
    // CDomCallText keeps a view, so `method` and, further down, `elementId` must stay unchanged
    // until call.Write.
    call.Text("method_name", TextOf(method));
    CStringA elementId;
    if (!qv::GetStringValueA(request, DomCallKey::ElementId, elementId)) {
      QV_TRACE_ERROR(202, TEXT("BuildDomMethodCall: no element id"));
      return E_FAIL;
    }
    call.Text("id", TextOf(elementId));
    uint32_t tabId = 0;
    uint32_t windowId = 0;
    if (!request->GetDWORD(DomCallKey::TabId, &tabId) || !request->GetDWORD(DomCallKey::WindowId, &windowId)) {
      QV_TRACE_ERROR(203, TEXT("BuildDomMethodCall: no tab or window id"));
      return E_INVALIDARG;
    }
    call.Number("tabId", tabId);
    call.Number("windowId", windowId);

    // Each method's own members: a missing text gives E_FAIL, a missing number or flag E_INVALIDARG.
    HRESULT missing = S_OK;
    CStringA ownTexts[2];  // alive until the text is written
    size_t ownTextCount = 0;
    auto addText = [&](uint64_t key, const char* member) {
      if (missing != S_OK) return;
      // Two slots suffice because no branch below calls addText more than twice. A third text for
      // one method would need a larger array. A local string in the lambda would not do: `call`
      // would be left with a view of a destroyed text.
      CStringA& text = ownTexts[ownTextCount++];
      if (!qv::GetStringValueA(request, key, text)) {
        missing = E_FAIL;
      } else {
        call.Text(member, TextOf(text));
      }
    };
    auto addNumber = [&](uint64_t key, const char* member) {
      uint32_t value = 0;
      // Once a key is missing, later calls do nothing, so `missing` keeps the code of the first
      // one. For GetAttributeByName without either key the result is E_FAIL from the text, not
      // E_INVALIDARG from the number.
      if (missing == S_OK && !request->GetDWORD(key, &value)) {
        missing = E_INVALIDARG;
      } else if (missing == S_OK) {
        call.Number(member, value);
      }
    };
    // The comparison ignores case, but the name is sent as the request spelled it. A method
    // without a branch here, such as GetParentElement, is no error: it goes out with the six
    // common members alone.
    const std::string_view name = TextOf(method);
    if (Utf8Text::EqualsNoCase(name, "GetElementHtml")) {
      // Sent as a number, whereas HandleMethodAnswer reads the answer's "outer" as a boolean. The
      // two directions differ, so a change to one does not carry over to the other.
      addNumber(DomCallKey::Outer, "outer");
    } else if (Utf8Text::EqualsNoCase(name, "GetAttributeByName")) {
      addText(DomCallKey::AttName, "att_name");
      addNumber(DomCallKey::AttType, "att_type");
    } else if (Utf8Text::EqualsNoCase(name, "GetElementLocation")) {
      addNumber(DomCallKey::LocType, "loc_type");
    } else if (Utf8Text::EqualsNoCase(name, "SetInnerHtml")) {
      addText(DomCallKey::InnerHtml, "innerHtml");
    } else if (Utf8Text::EqualsNoCase(name, "SetAttributeByName")) {
      addText(DomCallKey::AttName, "att_name");
      addText(DomCallKey::AttValue, "att_value");
    } else if (Utf8Text::EqualsNoCase(name, "GetElementById")) {
      call.Text("callerId", TextOf(method));
    } else if (Utf8Text::EqualsNoCase(name, "GetElementText")) {
      bool encrypted = false;
      if (!request->GetBool(DomCallKey::Encrypted, &encrypted)) {
        missing = E_INVALIDARG;
      } else {
        call.Flag("encrypted", encrypted);
      }
    }
    // Tested before the text is written, so a call that lacks a member never becomes a message.
    if (FAILED(missing)) {
      QV_TRACE_ERROR(204, TEXT("BuildDomMethodCall: %hs lacks a key of its own"), method.GetString());
      return missing;
    }
    call.Text("messageName", "chromeDOMMethodCall");

    std::string text;
    call.Write(text);
    const HRESULT hr = NativeHostMessage::Create(browserKind, windowId, text, out);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(205, TEXT("BuildDomMethodCall: no native-host message (0x%08X)"), hr);
    } else if (methodName != nullptr) {
      // Copied, since `method` ends with this block while the caller goes on using the name.
      methodName->assign(TextOf(method));
    }
    return hr;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  // Reached only when an exception has left the try block, as each path inside it returns.
  return E_UNEXPECTED;
}

// The route for an answer already parsed into a tree. It separates window events, which have their
// own handler, from method answers, which go to HandleMethodAnswer wrapped in a CTreeAnswer. A
// missing method_name gives E_INVALIDARG, one of another type E_UNEXPECTED.
HRESULT JScriptProxy::HandleChromeHtmlMessage(const Json::Value& message) {
  CopyUIThreadIdIfUnknown();
  qv::CExceptionInfo info;
  try {
    const Json::Value* methodMember = JsonMember::Find(message, "method_name");
    if (methodMember == nullptr) {
      QV_TRACE_ERROR(210, TEXT("chromeHtmlMessage: no method_name"));
      return E_INVALIDARG;
    }
    std::string_view method;
    if (!JsonMember::StringView(*methodMember, method)) {
      QV_TRACE_ERROR(211, TEXT("chromeHtmlMessage: method_name is no string"));
      return E_UNEXPECTED;
    }
    if (Utf8Text::EqualsNoCase(method, "HtmlEvent")) {
      return HandleHtmlEvent(message);
    }
    return HandleMethodAnswer(CTreeAnswer(message), method);
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}

// The shortcut that answers from the scan without building a tree. S_FALSE means that nothing has
// been done and the caller must take the parsed route; for an accepted answer the result is S_OK
// or a failure, never S_FALSE.
HRESULT JScriptProxy::HandlePlainChromeHtmlMessage(const JsonObjectScan::TopLevel& message) {
  const CPlainAnswer answer(message);
  // All tests come before the first call with an effect, so declining leaves no trace. Events are
  // declined because HandleHtmlEvent needs the tree. Sure is tested last, as it walks through all
  // noted members.
  if (message.methodName.kind != CPlainAnswer::Kind::String ||
      Utf8Text::EqualsNoCase(message.methodName.text, "HtmlEvent") || !answer.Sure()) {
    return S_FALSE;
  }
  CopyUIThreadIdIfUnknown();
  qv::CExceptionInfo info;
  try {
    return HandleMethodAnswer(answer, message.methodName.text);
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}

// Fills one result collection: first the keys common to the answers, then those of the method, and
// hands it to SetResult only if nothing failed. An early return therefore publishes no half-filled
// result. The method's name picks the branch without regard to case.
template <class TAnswer>
HRESULT JScriptProxy::HandleMethodAnswer(const TAnswer& message, std::string_view method) {
  qv::CObjectPtr<qv::IKeyValueCollection> result;
  int32_t callerThread = 0;
  // An absent id, or one that is no integer, becomes thread 0 and does not fail the answer.
  const DWORD threadId = message.Integer("caller_thread_id", callerThread) ? static_cast<DWORD>(callerThread) : 0;
  const HRESULT started = StartAnswer(true, threadId, result);
  if (FAILED(started)) {
    return started;
  }

  // Stays true only while each store succeeds. The && chains skip further stores after the first
  // failure, so one test after the common keys covers them all.
  bool stored = true;
  std::string buffer;  // each stored text in turn
  std::string_view text;
  // The one answer stored without an element id. A missing "result" reads as "fail", so silence
  // counts as failure: RenderFailed is 1 for "fail" or "FAIL" and 0 for other texts.
  if (Utf8Text::EqualsNoCase(method, "RenderHtml")) {
    if (!ReadAnswerText(message, "result", "fail", text)) {
      QV_TRACE_ERROR(214, TEXT("chromeHtmlMessage: result is no string"));
      return E_FAIL;
    }
    stored = result->SetDWORD(DomCallKey::RenderFailed, Utf8Text::EqualsNoCase(text, "fail") ? 1u : 0u);
  } else {
    if (!ReadAnswerText(message, "id", "", text)) {
      QV_TRACE_ERROR(215, TEXT("chromeHtmlMessage: id is no string"));
      return E_FAIL;
    }
    stored = StoreText(result, DomCallKey::ElementId, text, buffer);
  }
  stored = stored && StoreText(result, DomCallKey::MethodName, method, buffer);

  int32_t number = 0;
  // Three cases: an absent tabId is stored as 0, an integer as it is, and a value of another type
  // leaves the key unset without failing the answer.
  if (!message.Has("tabId")) {
    stored = stored && result->SetDWORD(DomCallKey::TabId, 0);
  } else if (message.Integer("tabId", number)) {
    stored = stored && result->SetDWORD(DomCallKey::TabId, static_cast<uint32_t>(number));
  }
  if (message.Has("windowId")) {
    int32_t windowId = 0;
    if (!message.Integer("windowId", windowId)) {
      QV_TRACE_INFO(216, TEXT("chromeHtmlMessage: windowId is no integer"));
      // Here the value is present but no integer, so it is converted: true becomes 1. A text
      // throws, and the calling handler then returns E_UNEXPECTED.
      windowId = message.WholeNumber("windowId");
    }
    // Unlike tabId, a window id of 0 leaves the key out, just as an absent member does. Whoever
    // reads the result must expect the key to be missing.
    if (windowId == 0) {
      QV_TRACE_INFO(217, TEXT("chromeHtmlMessage: windowId 0 not stored"));
    } else {
      stored = stored && result->SetDWORD(DomCallKey::WindowId, static_cast<uint32_t>(windowId));
    }
  }
  if (!stored) {
    QV_TRACE_ERROR(218, TEXT("chromeHtmlMessage: a key could not be stored"));
    return E_FAIL;
  }

  // Each method's own members; a wrong type gives E_FAIL.
  HRESULT hr = S_OK;
  auto storeTextMember = [&](const char* member, uint64_t key) {
    // Keeps the first error: if att_name has a wrong type, att_value is not read. An absent member
    // is no error and is stored as an empty text.
    if (hr != S_OK) return;
    std::string_view value;
    if (!ReadAnswerText(message, member, "", value)) {
      QV_TRACE_ERROR(219, TEXT("chromeHtmlMessage: %hs is no string"), member);
      hr = E_FAIL;
    } else if (!StoreText(result, key, value, buffer)) {
      hr = E_FAIL;
    }
  };
  // An answer to a method without a branch here, such as SetInnerHtml, is complete with the common
  // keys.
  if (Utf8Text::EqualsNoCase(method, "GetElementById") || Utf8Text::EqualsNoCase(method, "GetParentElement")) {
    storeTextMember("type", DomCallKey::ElementType);
  } else if (Utf8Text::EqualsNoCase(method, "GetElementText")) {
    bool encrypted = false;
    // The flag is optional: without it, or if it cannot be stored, the answer still succeeds, and
    // only the text decides.
    if (message.Flag("encrypted", encrypted)) {
      if (!result->SetBool(DomCallKey::Encrypted, encrypted)) {
        QV_TRACE_WARNING(220, TEXT("chromeHtmlMessage: encrypted could not be stored"));
      }
    } else {
      QV_TRACE_INFO(221, TEXT("chromeHtmlMessage: no boolean encrypted"));
    }
    storeTextMember("text", DomCallKey::ElementText);
  } else if (Utf8Text::EqualsNoCase(method, "GetElementHtml")) {
    bool outer = false;
    // On failure `outer` stays false, so html without the flag is filed under InnerHtml. The Outer
    // key is stored in either case and tells the reader which of the two html keys to look for.
    if (!message.Flag("outer", outer)) {
      QV_TRACE_INFO(222, TEXT("chromeHtmlMessage: no boolean outer"));
    }
    std::string_view html;
    if (!ReadAnswerText(message, "html", "", html)) {
      QV_TRACE_ERROR(223, TEXT("chromeHtmlMessage: html is no string"));
      hr = E_FAIL;
    } else if (!result->SetBool(DomCallKey::Outer, outer) ||
               !StoreText(result, outer ? DomCallKey::OuterHtml : DomCallKey::InnerHtml, html, buffer)) {
      hr = E_FAIL;
    }
  } else if (Utf8Text::EqualsNoCase(method, "GetAttributeByName")) {
    storeTextMember("att_name", DomCallKey::AttName);
    storeTextMember("att_value", DomCallKey::AttValue);
  } else if (Utf8Text::EqualsNoCase(method, "GetElementLocation")) {
    static const struct {
      const char* member;
      uint64_t key;
    } edges[] = {{"top", DomCallKey::LocTop},
                 {"left", DomCallKey::LocLeft},
                 {"right", DomCallKey::LocRight},
                 {"bottom", DomCallKey::LocBottom}};
    // Same three cases as for tabId. Coordinates may be negative: -20 is stored as 4294967276, and
    // the reader has to cast it back to a signed number.
    for (const auto& edge : edges) {
      if (!message.Has(edge.member)) {
        stored = stored && result->SetDWORD(edge.key, 0);
      } else if (message.Integer(edge.member, number)) {
        stored = stored && result->SetDWORD(edge.key, static_cast<uint32_t>(number));
      }
    }
    if (!stored) hr = E_FAIL;
  } else if (Utf8Text::EqualsNoCase(method, "IsToolbarVisible") || Utf8Text::EqualsNoCase(method, "IsInfobarVisible")) {
    bool visible = false;
    // Required, unlike "encrypted" and "outer", because the flag is the whole content of this
    // answer.
    if (!message.Flag("visibility", visible)) {
      QV_TRACE_ERROR(224, TEXT("chromeHtmlMessage: no boolean visibility"));
      hr = E_FAIL;
    } else if (!result->SetBool(DomCallKey::Visibility, visible)) {
      hr = E_FAIL;
    }
  }
  if (FAILED(hr)) {
    return hr;
  }
  // `method` is a view without a guaranteed terminating zero, so the name is copied before it is
  // passed on as a C string.
  buffer.assign(method);
  if (FAILED(SetResult(result, threadId, buffer.c_str()))) {
    return E_FAIL;
  }
  return S_OK;
}

// Builds a result with two entries, the list of URLs and the dirStyle text, and delivers it only
// when both are stored. A failure on the way returns before SetResult, so the URLs are never
// delivered alone.
HRESULT JScriptProxy::HandleCollectURLsResponse(const Json::Value& message) {
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    const DWORD threadId = JsonMember::CallerThreadId(message);
    const HRESULT started = StartAnswer(JsonMember::Find(message, "messageName") != nullptr, threadId, result);
    if (FAILED(started)) {
      return started;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> list;
    list.Attach(qv::CKeyValueCollectionImpl::Create());
    if (!list) {
      QV_TRACE_ERROR(233, TEXT("collectURLsResponse: no list collection"));
      return E_UNEXPECTED;
    }
    // Without the member the list stays empty but is still stored, so AnnotatedUrls is present in
    // each delivered result.
    if (const Json::Value* urls = JsonMember::Find(message, "annotateURLsArray")) {
      // Any other value counts as no list, but an object with members cannot be read as one.
      if (urls->isObject() && !urls->empty()) {
        QV_TRACE_ERROR(234, TEXT("collectURLsResponse: annotateURLsArray is an object"));
        return E_UNEXPECTED;
      }
      if (urls->isArray()) {
        // The array index is the key, so three URLs get the keys 0, 1 and 2. There are no gaps,
        // because an entry that is no string ends the whole answer instead of being skipped.
        for (Json::ArrayIndex i = 0; i < urls->size(); ++i) {
          const Json::Value& url = (*urls)[i];
          if (!url.isString()) {
            QV_TRACE_ERROR(235, TEXT("collectURLsResponse: URL %u is no string"), i);
            return E_UNEXPECTED;
          }
          if (!list->SetStringW(i, Utf8Text::ToWide(url.asString()).c_str())) {
            QV_TRACE_ERROR(236, TEXT("collectURLsResponse: URL %u could not be stored"), i);
            return E_FAIL;
          }
        }
      }
    }
    if (!result->SetObject(DomCallKey::AnnotatedUrls, list)) {
      QV_TRACE_ERROR(237, TEXT("collectURLsResponse: the list could not be stored"));
      return E_FAIL;
    }
    const Json::Value* dirStyle = JsonMember::Find(message, "dirStyle");
    // Required, unlike the list, although an empty string will do.
    if (dirStyle == nullptr || !dirStyle->isString()) {
      QV_TRACE_ERROR(238, TEXT("collectURLsResponse: no dirStyle"));
      return E_INVALIDARG;
    }
    if (!result->SetStringW(DomCallKey::DirStyle, Utf8Text::ToWide(dirStyle->asString()).c_str())) {
      QV_TRACE_ERROR(239, TEXT("collectURLsResponse: dirStyle could not be stored"));
      return E_FAIL;
    }
    if (FAILED(SetResult(result, threadId))) {
      return E_FAIL;
    }
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}
