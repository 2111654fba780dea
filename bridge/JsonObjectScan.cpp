#include "JsonObjectScan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "JsonText.h"
#include "JsonTextPlain.h"

namespace {

// Containers inside one another; their members are one level deeper, still within the reader's.
constexpr unsigned MAX_NESTING = JsonText::MAX_DEPTH - 1;
// A number below 10 to this power is well within the largest double (about 1.8e308).
constexpr long MAX_DECIMAL_EXPONENT = 300;
constexpr size_t MAX_EXPONENT_DIGITS = 4;
// Up to this many names an object's names are compared pairwise, beyond it sorted.
constexpr size_t PAIRWISE_NAMES = 8;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class CScanner {
 public:
  CScanner(std::string_view text, JsonObjectScan::Scratch& scratch, JsonObjectScan::TopLevel* top)
      : m_p(reinterpret_cast<const unsigned char*>(text.data())),
        m_end(m_p + text.size()),
        m_names(scratch.names),
        m_sorted(scratch.sorted),
        m_top(top) {}

  bool Object() {
    enum class Next { Value, FirstMember, Member, FirstElement, AfterValue };
    char open[MAX_NESTING];
    size_t firstName[MAX_NESTING];
    unsigned depth = 0;
    SkipSpace();
    if (m_p == m_end || *m_p != '{') return false;
    Next next = Next::Value;
    for (;;) {
      SkipSpace();
      if (m_p == m_end) return false;
      const unsigned char c = *m_p;
      switch (next) {
        case Next::FirstMember:
        case Next::FirstElement:
          if (c == (next == Next::FirstMember ? '}' : ']')) {
            ++m_p;
            --depth;
            if (depth == 0) return AtEnd();
            next = Next::AfterValue;
            break;
          }
          if (next == Next::FirstElement) {
            next = Next::Value;
            continue;
          }
          [[fallthrough]];
        case Next::Member: {
          std::string_view name;
          bool escaped = false;
          if (c != '"' || !String(name, escaped) || escaped) return false;
          m_names.push_back(name);
          if (depth == 1 && m_top != nullptr) Noted(name);
          SkipSpace();
          if (m_p == m_end || *m_p != ':') return false;
          ++m_p;
          next = Next::Value;
          break;
        }
        case Next::Value:
          if (m_noting != nullptr) {
            Member member;
            member.kind = Member::Kind::Other;  // an object or an array is read on as any other
            const bool container = c == '{' || c == '[';
            if (!container && !Note(c, member)) return false;
            *m_noting = member;
            if (m_special != nullptr) *m_special = member;
            m_noting = m_special = nullptr;
            if (!container) {
              next = Next::AfterValue;
              break;
            }
          }
          if (c == '{' || c == '[') {
            if (depth == MAX_NESTING) return false;
            open[depth] = static_cast<char>(c);
            firstName[depth] = m_names.size();
            ++depth;
            ++m_p;
            next = c == '{' ? Next::FirstMember : Next::FirstElement;
            break;
          }
          if (!Scalar(c)) return false;
          next = Next::AfterValue;
          break;
        case Next::AfterValue: {
          const bool inObject = open[depth - 1] == '{';
          if (c == ',') {
            ++m_p;
            next = inObject ? Next::Member : Next::Value;
            break;
          }
          if (c != (inObject ? '}' : ']')) return false;
          ++m_p;
          --depth;
          if (inObject) {
            if (!NamesDistinct(firstName[depth])) return false;
            m_names.resize(firstName[depth]);
          }
          if (depth == 0) return AtEnd();
          break;
        }
      }
    }
  }

 private:
  using Member = JsonObjectScan::Member;

  // A top-level member's name: counted, and its value noted among the first ones and where the
  // intake asks for it by name.
  void Noted(std::string_view name) {
    ++m_top->members;
    Member* slot = &m_overflow;
    if (m_top->notedCount < JsonObjectScan::TopLevel::MAX_NOTED) {
      JsonObjectScan::NamedMember& named = m_top->noted[m_top->notedCount++];
      named.name = name;
      slot = &named.value;
    }
    m_noting = slot;
    if (name == "messageName") {
      m_special = &m_top->messageName;
    } else if (name == "method_name") {
      m_special = &m_top->methodName;
    } else if (name == "windowId") {
      m_special = &m_top->windowId;
    }
  }

  // The scalar value of a noted member, read as Scalar reads it.
  bool Note(unsigned char c, Member& member) {
    const unsigned char* start = m_p;
    if (c == '"') {
      std::string_view raw;
      bool escaped = false;
      if (!String(raw, escaped)) return false;
      if (!escaped) {
        member.kind = Member::Kind::String;
        member.text = raw;
      }
      return true;
    }
    if (!Scalar(c)) return false;
    member.text = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(m_p - start));
    member.kind = c == 't'   ? Member::Kind::True
                  : c == 'f' ? Member::Kind::False
                  : c == 'n' ? Member::Kind::Null
                             : Member::Kind::Number;
    return true;
  }

  void SkipSpace() {
    while (m_p != m_end && IsSpace(*m_p)) ++m_p;
  }

  bool AtEnd() {
    SkipSpace();
    return m_p == m_end;
  }

  bool Scalar(unsigned char c) {
    if (c == '"') {
      std::string_view ignored;
      bool escaped = false;
      return String(ignored, escaped);
    }
    if (c == '-' || IsDigit(c)) return Number();
    if (c == 't') return Word("true", 4);
    if (c == 'f') return Word("false", 5);
    if (c == 'n') return Word("null", 4);
    return false;
  }

  bool Word(const char* word, size_t length) {
    if (static_cast<size_t>(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0) return false;
    m_p += length;
    return true;
  }

  // The number of digits read.
  size_t Digits() {
    const unsigned char* start = m_p;
    while (m_p != m_end && IsDigit(*m_p)) ++m_p;
    return static_cast<size_t>(m_p - start);
  }

  // The reader refuses a number past the largest double; one that may come near it is not plain.
  bool Number() {
    if (*m_p == '-') ++m_p;
    if (m_p == m_end) return false;
    size_t integral = 0;  // digits before the point, which give the magnitude
    if (*m_p == '0') {
      ++m_p;
    } else if ((integral = Digits()) == 0) {
      return false;
    }
    if (m_p != m_end && *m_p == '.') {
      ++m_p;
      if (Digits() == 0) return false;
    }
    long exponent = 0;
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      ++m_p;
      const bool negative = m_p != m_end && *m_p == '-';
      if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      const unsigned char* digits = m_p;
      const size_t count = Digits();
      if (count == 0 || count > MAX_EXPONENT_DIGITS) return false;
      for (; digits != m_p; ++digits) exponent = exponent * 10 + (*digits - '0');
      if (negative) exponent = -exponent;
    }
    return static_cast<long>(integral) + exponent <= MAX_DECIMAL_EXPONENT;
  }

  // Four hex digits after a \u escape.
  bool Unit(unsigned& unit) {
    if (m_end - m_p < 4) return false;
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = HexValue(m_p[k]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    m_p += 4;
    return true;
  }

  bool Escape() {
    if (m_p == m_end) return false;
    const unsigned char c = *m_p++;
    if (std::strchr("\"\\/bfnrt", c) != nullptr && c != 0) return true;
    unsigned unit = 0;
    if (c != 'u' || !Unit(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a lone second half
    if (unit < 0xD800 || unit > 0xDBFF) return true;
    unsigned second = 0;
    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
    m_p += 2;
    return Unit(second) && second >= 0xDC00 && second <= 0xDFFF;
  }

  // One well-formed sequence of two to four bytes: no overlong form, surrogate or code point
  // past U+10FFFF.
  bool Sequence() {
    const unsigned char b = *m_p;
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<size_t>(m_end - m_p) <= need || m_p[1] < lo || m_p[1] > hi) return false;
    for (size_t k = 2; k <= need; ++k) {
      if (!IsContinuation(m_p[k])) return false;
    }
    m_p += need + 1;
    return true;
  }

  // The string at the opening quote; `raw` its text between the quotes, `escaped` whether that
  // holds an escape.
  bool String(std::string_view& raw, bool& escaped) {
    const unsigned char* start = ++m_p;
    for (;;) {
      m_p = jsontext::SkipPlain(m_p, m_end);
      if (m_p == m_end) return false;
      const unsigned char c = *m_p;
      if (c == '"') {
        raw = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(m_p - start));
        ++m_p;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        ++m_p;
        if (!Escape()) return false;
      } else if (c < 0x20 || !Sequence()) {  // the bytes left are control characters and sequences
        return false;
      }
    }
  }

  // The reader refuses an object that names a member twice.
  bool NamesDistinct(size_t first) {
    const size_t count = m_names.size() - first;
    if (count < 2) return true;
    if (count <= PAIRWISE_NAMES) {
      for (size_t i = first; i < m_names.size(); ++i) {
        for (size_t j = i + 1; j < m_names.size(); ++j) {
          if (m_names[i] == m_names[j]) return false;
        }
      }
      return true;
    }
    m_sorted.assign(m_names.begin() + static_cast<std::ptrdiff_t>(first), m_names.end());
    std::sort(m_sorted.begin(), m_sorted.end());
    return std::adjacent_find(m_sorted.begin(), m_sorted.end()) == m_sorted.end();
  }

  const unsigned char* m_p;
  const unsigned char* const m_end;
  std::vector<std::string_view>& m_names;
  std::vector<std::string_view>& m_sorted;
  JsonObjectScan::TopLevel* const m_top;
  Member* m_noting = nullptr;   // the noted member whose value comes next
  Member* m_special = nullptr;  // the same value's member by name, if the intake asks for it
  Member m_overflow;            // the value of a member past those noted
};

}  // namespace

const JsonObjectScan::Member* JsonObjectScan::TopLevel::Find(std::string_view name) const {
  if (!AllNoted()) return nullptr;
  for (size_t i = 0; i < notedCount; ++i) {
    if (noted[i].name == name) return &noted[i].value;
  }
  return nullptr;
}

bool JsonObjectScan::IsPlainObject(std::string_view text, Scratch& scratch, TopLevel* top) {
  scratch.names.clear();
  if (top != nullptr) *top = TopLevel();
  try {
    return CScanner(text, scratch, top).Object();
  } catch (const std::bad_alloc&) {
    return false;  // the reader judges, and fails the same way
  }
}
