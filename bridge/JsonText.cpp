#include "JsonText.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <ostream>
#include <streambuf>

#include "JsonTextPlain.h"
#include "qvExceptionInfo.h"

namespace {

enum class RootRule { ObjectOrArray, Any };

// The writer's stream straight into the text: no stream buffer beside the text and no copy of it
// at the end, which for a large message (a rendered page) is most of the memory the write takes.
class CTextOutBuffer : public std::streambuf {
 public:
  void SetText(std::string* text) { m_text = text; }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      m_text->push_back(traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    m_text->append(data, static_cast<size_t>(count));
    return count;
  }

 private:
  std::string* m_text = nullptr;
};

// A writer with its stream, kept between writes like the readers below: making the writer copies
// its settings, and making the stream sets up a locale.
struct CTextWriter {
  CTextWriter();
  CTextOutBuffer buffer;
  std::ostream stream{&buffer};
  std::unique_ptr<Json::StreamWriter> writer;
};

CTextWriter::CTextWriter() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b.settings_["indentation"] = "";
    b.settings_["commentStyle"] = "None";
    return b;
  }();
  // The stream would keep a failed append to itself as badbit and leave a truncated text: it throws
  // instead, so that the failure reaches the writer's caller.
  stream.exceptions(std::ios::badbit);
  writer.reset(builder.newStreamWriter());
}

// The reader's settings are built once; a CharReader made from them keeps no state between parses.
const Json::CharReaderBuilder& ReaderBuilder(RootRule rule) {
  static const Json::CharReaderBuilder builders[2] = {
      [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        b.settings_["stackLimit"] = JsonText::MAX_DEPTH;
        b.settings_["skipBom"] = false;
        return b;
      }(),
      [] {
        Json::CharReaderBuilder b;
        Json::CharReaderBuilder::strictMode(&b.settings_);
        b.settings_["stackLimit"] = JsonText::MAX_DEPTH;
        b.settings_["skipBom"] = false;
        b.settings_["strictRoot"] = false;
        return b;
      }(),
  };
  return builders[rule == RootRule::ObjectOrArray ? 0 : 1];
}

// Readers and writers kept between uses: making one copies its settings and allocates, which for
// a small message costs more than the parse or write itself. A thread borrows one and gives it
// back, so that each thread finds one ready. None is tied to a thread's end: the module unloads
// while threads that parsed still run.
template <typename T>
class CObjectCache {
 public:
  static constexpr size_t SLOTS = 16;

  explicit CObjectCache(T* (*make)()) : m_make(make) {}
  ~CObjectCache() {
    for (std::atomic<T*>& slot : m_slots) delete slot.exchange(nullptr);
  }

  std::unique_ptr<T> Take() {
    for (std::atomic<T*>& slot : m_slots) {
      if (T* object = slot.exchange(nullptr, std::memory_order_acquire)) return std::unique_ptr<T>(object);
    }
    return std::unique_ptr<T>(m_make());
  }

  // Only an object whose last use ended without an exception comes back.
  void Give(std::unique_ptr<T> object) {
    for (std::atomic<T*>& slot : m_slots) {
      T* empty = nullptr;
      if (slot.compare_exchange_strong(empty, object.get(), std::memory_order_release, std::memory_order_relaxed)) {
        object.release();
        return;
      }
    }
  }

 private:
  T* (*const m_make)();
  std::atomic<T*> m_slots[SLOTS] = {};
};

CObjectCache<Json::CharReader>& Readers(RootRule rule) {
  static CObjectCache<Json::CharReader> caches[2] = {
      CObjectCache<Json::CharReader>([] { return ReaderBuilder(RootRule::ObjectOrArray).newCharReader(); }),
      CObjectCache<Json::CharReader>([] { return ReaderBuilder(RootRule::Any).newCharReader(); })};
  return caches[rule == RootRule::ObjectOrArray ? 0 : 1];
}

CObjectCache<CTextWriter>& Writers() {
  static CObjectCache<CTextWriter> cache([] { return new CTextWriter(); });
  return cache;
}

// jsoncpp skips comments between members even when they are not allowed, and takes a zero byte for
// the end of the text. Neither can stand outside a string in JSON, so the text is checked first.
// A string's text is passed by memchr, which goes through long texts many bytes at a time: the
// next quote, and the backslashes before it, each byte looked at once for each.
bool HasCommentOrZeroOutsideStrings(std::string_view utf8) {
  const char* p = utf8.data();
  const char* const end = p + utf8.size();
  while (p != end) {
    const char c = *p++;
    if (c == '/' || c == '\0') return true;
    if (c != '"') continue;
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    for (;;) {
      if (quote == nullptr) return false;  // an unclosed string, which the reader refuses
      const char* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(quote - p)));
      if (backslash == nullptr) break;
      p = backslash + 2;  // past the escaped byte, which comes before the quote or is the quote
      if (p > quote) quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    }
    p = quote + 1;
  }
  return false;
}

HRESULT Parse(RootRule rule, std::string_view utf8, Json::Value& out) {
  qv::CExceptionInfo info;
  try {
    out = Json::Value();
    if (HasCommentOrZeroOutsideStrings(utf8)) {
      QV_TRACE_INFO(13, TEXT("JSON text refused: a comment or a zero byte"));
      return E_FAIL;
    }
    std::unique_ptr<Json::CharReader> reader = Readers(rule).Take();
    Json::Value parsed;
    std::string errors;
    const bool ok = reader->parse(utf8.data(), utf8.data() + utf8.size(), &parsed, &errors);
    Readers(rule).Give(std::move(reader));
    if (!ok) {
      QV_TRACE_INFO(10, TEXT("JSON text refused: %hs"), errors.c_str());
      return E_FAIL;
    }
    out.swap(parsed);
    return S_OK;
  }
  QV_CATCH_ALLOC(info)
  QV_CATCH_STDONLY(info)
  out = Json::Value();
  if (info.GetKind() == static_cast<uint32_t>(qv::ExceptionKind::BadAlloc)) {
    QV_TRACE_EXCEPTION(info);
    return E_OUTOFMEMORY;
  }
  // The reader's own errors (too deep, for example) are exceptions too: the text is refused.
  QV_TRACE_INFO(11, TEXT("JSON text refused: %s"), info.GetMessage());
  return E_FAIL;
}

// Appends the compact text of `value` as jsoncpp's writer with the settings above writes it:
// members in the object's order, no spaces, reals and texts that need escapes in jsoncpp's own
// form. False (with part of the text appended) for a text holding a NUL, which only jsoncpp's
// writer escapes right; the caller then lets it write the whole value.
bool AppendCompact(const Json::Value& value, std::string& out);

// A quote, a backslash or a control character other than NUL, in jsoncpp's form.
void AppendEscape(unsigned char c, std::string& out) {
  const char* shortForm = nullptr;
  switch (c) {
    case '"': shortForm = "\\\""; break;
    case '\\': shortForm = "\\\\"; break;
    case '\b': shortForm = "\\b"; break;
    case '\f': shortForm = "\\f"; break;
    case '\n': shortForm = "\\n"; break;
    case '\r': shortForm = "\\r"; break;
    case '\t': shortForm = "\\t"; break;
    default: break;
  }
  if (shortForm != nullptr) {
    out.append(shortForm, 2);
    return;
  }
  static constexpr char HEX[] = "0123456789abcdef";
  const char unit[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
  out.append(unit, sizeof unit);
}

// Runs of plain bytes go out as they are, each in one append. From the first byte of a multi-byte
// sequence on, jsoncpp escapes the rest: it decodes sequences its own way, odd ones too, and what
// comes before such a byte is single bytes to it, so that it starts there as it would have.
bool AppendQuoted(const char* begin, const char* end, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(begin);
  const auto* const last = reinterpret_cast<const unsigned char*>(end);
  out.push_back('"');
  for (;;) {
    const unsigned char* run = jsontext::SkipPlain(p, last);
    if (run != p) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(run - p));
    p = run;
    if (p == last) break;
    if (*p >= 0x80) {
      const char* rest = reinterpret_cast<const char*>(p);
      if (std::memchr(rest, '\0', static_cast<size_t>(last - p)) != nullptr) return false;
      const std::string quoted = Json::valueToQuotedString(std::string(rest, end).c_str());
      out.append(quoted, 1, std::string::npos);  // its closing quote ends ours
      return true;
    }
    if (*p == '\0') return false;
    AppendEscape(*p++, out);
  }
  out.push_back('"');
  return true;
}

bool AppendCompact(const Json::Value& value, std::string& out) {
  char digits[24];
  switch (value.type()) {
    case Json::nullValue: out += "null"; return true;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; return true;
    case Json::intValue: {
      const auto end = std::to_chars(digits, digits + sizeof digits, value.asLargestInt()).ptr;
      out.append(digits, end);
      return true;
    }
    case Json::uintValue: {
      const auto end = std::to_chars(digits, digits + sizeof digits, value.asLargestUInt()).ptr;
      out.append(digits, end);
      return true;
    }
    case Json::realValue: out += Json::valueToString(value.asDouble()); return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      return AppendQuoted(begin, end, out);
    }
    case Json::arrayValue: {
      out.push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i != 0) out.push_back(',');
        if (!AppendCompact(value[i], out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::objectValue: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        const char* end = nullptr;
        const char* name = it.memberName(&end);
        if (!AppendQuoted(name, end, out)) return false;
        out.push_back(':');
        if (!AppendCompact(*it, out)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

HRESULT JsonText::ParseMessage(std::string_view utf8, Json::Value& out) {
  return Parse(RootRule::ObjectOrArray, utf8, out);
}

HRESULT JsonText::ParseDocument(std::string_view utf8, Json::Value& out) {
  if (utf8.size() > MAX_DOCUMENT_BYTES) {
    out = Json::Value();
    QV_TRACE_ERROR(12, TEXT("page snapshot of %Iu bytes refused"), utf8.size());
    return E_INVALIDARG;
  }
  return Parse(RootRule::Any, utf8, out);
}

HRESULT JsonText::Write(const Json::Value& value, std::string& out) {
  qv::CExceptionInfo info;
  try {
    out.clear();
    // Written here in one pass; jsoncpp's stream writer, which takes several times as long for a
    // small reply, only for what this pass leaves to it.
    if (!AppendCompact(value, out)) {
      out.clear();
      std::unique_ptr<CTextWriter> writer = Writers().Take();
      writer->buffer.SetText(&out);
      writer->writer->write(value, &writer->stream);
      writer->buffer.SetText(nullptr);
      Writers().Give(std::move(writer));
    }
    out.push_back('\n');
    return S_OK;
  }
  QV_CATCH_STD(info)
  out.clear();
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}
