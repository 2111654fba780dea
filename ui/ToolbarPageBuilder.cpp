/*
 * Turns RT_HTML resources into the toolbar page's text. A fragment passes from LoadHtmlResource to
 * ParseFragment, which walks its tags with FindNextTag and reads the body's width with
 * GetWidthAttribute. FillTemplate then puts the collected links and body into a template by way of
 * ReplaceAll. The scanning methods share one convention: positions are int32_t byte offsets from
 * the start of the same html string, and -1 means nothing was found, so one call's result can be
 * the next one's start. No state is kept between calls.
 */
#include "ToolbarPageBuilder.h"

#include <climits>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "qvTrace.h"

namespace {

constexpr std::string_view::size_type npos = std::string_view::npos;

bool IsNamed(const CStringA& name, const char* expected) { return _stricmp(name.GetString(), expected) == 0; }

// Leading decimal digits, saturating; 0 when the text does not start with a digit.
int32_t LeadingNumber(const char* text) {
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Tested after each digit, while the 64-bit value is at most ten times INT32_MAX plus 9, so it
    // cannot overflow. "120px" gives 120 and "99999999999" gives INT32_MAX.
    if (value > INT32_MAX) {
      return INT32_MAX;
    }
  }
  return static_cast<int32_t>(value);
}

// Capped so that a position found in the text fits the int32_t the scanners return.
int32_t Length(const char* html) {
  const size_t n = std::strlen(html);
  return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}

// The first of `stops` at or after pos, or npos.
size_t FindFirst(std::string_view text, size_t pos, std::string_view stops) {
  return pos >= text.size() ? npos : text.find_first_of(stops, pos);
}

HRESULT HresultFromError(DWORD code) {
  // A code that is positive as an HRESULT is a plain Win32 error and gets the Win32 facility: 1814
  // (0x716) becomes 0x80070716. Zero and negative codes pass unchanged.
  const HRESULT asIs = static_cast<HRESULT>(code);
  return asIs > 0 ? static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)) : asIs;
}

}  // namespace

HRESULT ToolbarPageBuilder::LoadHtmlResource(HMODULE module, LPCWSTR name, CStringA* text) {
  if (name == nullptr || text == nullptr) {
    return E_FAIL;
  }
  // LoadResource and SizeofResource need the module in which the handle was found, so owner moves
  // along when a fallback module supplies the resource.
  HMODULE owner = module;
  HRSRC found = FindResourceW(module, name, RT_HTML);
  if (found == nullptr) {
    // Kept before the fallback lookups can overwrite it; the trace reports why the requested
    // module failed.
    const DWORD ownError = GetLastError();
    for (int i = 0;; ++i) {
      HMODULE candidate = _AtlBaseModule.GetHInstanceAt(i);
      if (candidate == nullptr) {
        break;
      }
      // A fallback module qualifies only with a language-neutral copy; FindResourceW then makes
      // its usual language choice within that module.
      if (FindResourceExW(candidate, RT_HTML, name, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)) != nullptr) {
        owner = candidate;
        found = FindResourceW(candidate, name, RT_HTML);
        break;
      }
    }
    if (found == nullptr) {
      QV_TRACE_ERROR(1, TEXT("ToolbarPageBuilder::LoadHtmlResource: resource not found, error %u"), ownError);
      return E_FAIL;
    }
  }
  HGLOBAL loaded = LoadResource(owner, found);
  if (loaded == nullptr) {
    const DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HresultFromError(error);
  }
  const DWORD size = SizeofResource(owner, found);
  const void* data = LockResource(loaded);
  if (size == 0 || data == nullptr) {
    return E_FAIL;
  }
  try {
    // Resource data need not end in a zero, so the buffer has one byte more. The strlen below
    // stops at the first zero in the data or, at the latest, at this one.
    std::vector<char> buffer(static_cast<size_t>(size) + 1, 0);
    std::memcpy(buffer.data(), data, size);
    text->SetString(buffer.data(), static_cast<int>(std::strlen(buffer.data())));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

int32_t ToolbarPageBuilder::FindNextTag(const char* html, CStringA* name, int32_t* end, int32_t from, bool opening) {
  if (end != nullptr) {
    *end = -1;
  }
  if (name != nullptr) {
    name->Empty();
  }
  if (html == nullptr) {
    return -1;
  }
  const std::string_view text(html, static_cast<size_t>(Length(html)));
  size_t pos = from < 0 ? 0 : static_cast<size_t>(from);
  size_t gt = npos;  // the first ">" after the last "<" seen; reused while it lies beyond it
  for (;;) {
    const size_t lt = pos >= text.size() ? npos : text.find('<', pos);
    if (lt == npos) {
      return -1;
    }
    // A ">" found earlier still serves while it lies beyond the current "<", which spares a new
    // search for each "<" passed over. Once no ">" follows, no further tag can be complete and the
    // search ends.
    if (gt == npos || gt <= lt) {
      gt = text.find('>', lt + 1);
      if (gt == npos) {
        return -1;
      }
    }
    if (gt == lt + 1) {  // "<>"
      pos = gt + 1;
      continue;
    }
    const bool closing = text[lt + 1] == '/';
    // Equal flags mean a tag of the other kind. Only its "<" is stepped over, so the next search
    // starts inside that tag rather than behind it.
    if (closing == opening) {
      pos = lt + 1;
      continue;
    }
    size_t first = lt + 1;
    if (closing) {
      ++first;
    }
    while (first < text.size() && text[first] == ' ') {
      ++first;
    }
    // The name ends at a space, a slash or the ">", so a self-closing br tag without a space still
    // gives "br".
    size_t last = FindFirst(text, first, " />");
    if (last == npos) {
      last = text.size();
    }
    if (last == first) {
      return -1;
    }
    if (name != nullptr) {
      name->SetString(html + first, static_cast<int>(last - first));
    }
    if (end != nullptr) {
      *end = static_cast<int32_t>(gt);
    }
    return static_cast<int32_t>(lt);
  }
}

int32_t ToolbarPageBuilder::GetWidthAttribute(const char* html, int32_t tagEnd, CStringA* value, int32_t tagStart) {
  if (value != nullptr) {
    value->Empty();
  }
  if (html == nullptr) {
    return -1;
  }
  const std::string_view text(html, static_cast<size_t>(Length(html)));
  int32_t result = -1;
  size_t pos = tagStart < 0 ? 0 : static_cast<size_t>(tagStart);
  // Stepping over the "<" matters because it is also a token stop. For a body tag at 0 with
  // width="120" and its ">" at 17, the token "body" ends at 5, the width token starts at 6, the
  // value runs from 13 to 16, and 13 is returned.
  if (pos < text.size() && text[pos] == '<') {
    ++pos;
  }
  const size_t limit = tagEnd < 0 ? 0 : static_cast<size_t>(tagEnd);
  while (pos < limit && pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') {
      ++pos;
    }
    const size_t tokenEnd = FindFirst(text, pos, " ><");
    if (tokenEnd == npos || tokenEnd > limit) {
      break;
    }
    // The scan stands on a "<" or ">" itself; moving one byte on keeps the loop from stalling.
    if (tokenEnd == pos) {
      ++pos;
      continue;
    }
    if (_strnicmp(html + pos, "width", 5) == 0) {
      const size_t equals = text.find('=', pos);
      if (equals == npos || equals >= limit) {
        QV_TRACE_INFO(2, TEXT("ToolbarPageBuilder::GetWidthAttribute: width without value"));
        break;
      }
      size_t start = equals + 1;
      while (start < text.size() && text[start] == ' ') {
        ++start;
      }
      size_t stop;
      if (start < text.size() && text[start] == '"') {
        ++start;
        stop = FindFirst(text, start, "\" ><");
      } else {
        stop = FindFirst(text, start, " ><");
      }
      if (stop == npos || stop > limit || stop == start) {
        QV_TRACE_INFO(3, TEXT("ToolbarPageBuilder::GetWidthAttribute: width value unreadable"));
        break;
      }
      if (value != nullptr) {
        value->SetString(html + start, static_cast<int>(stop - start));
      }
      result = static_cast<int32_t>(start);
    }
    // The scan goes on after a width was found, so a later width attribute replaces the value and
    // position of an earlier one.
    pos = tokenEnd;
  }
  return result;
}

HRESULT ToolbarPageBuilder::ParseFragment(const char* html, CStringA* css, CStringA* body, int32_t* width) {
  if (html == nullptr || css == nullptr || body == nullptr || width == nullptr) {
    return E_FAIL;
  }
  try {
    CStringA name;
    int32_t end = -1;
    for (int32_t pos = 0;;) {
      const int32_t start = FindNextTag(html, &name, &end, pos, true);
      if (start < 0) {
        return S_OK;  // no body tag
      }
      // The next search starts at this tag's ">", so a "<" inside its attributes is not taken for
      // a tag.
      pos = end;
      if (IsNamed(name, "link")) {
        CStringA tag(html + start, end - start + 1);
        if (std::strstr(tag.GetString() + 1, "text/css") != nullptr) {
          // The character before the final ">" decides: without a slash there, the ">" is cut off
          // and "/>" put in its place. The links can then stand in a page that needs closed
          // elements.
          if (tag.GetLength() < 2 || tag[tag.GetLength() - 2] != '/') {
            tag = tag.Left(tag.GetLength() - 1) + "/>";
          }
          css->Append(tag);
        }
        continue;
      }
      if (!IsNamed(name, "body")) {
        continue;
      }
      CStringA value;
      // Without a readable width attribute the caller's width stays as it was. The number stops at
      // the first non-digit, so "100%" gives 100.
      if (GetWidthAttribute(html, end, &value, start) >= 0) {
        *width = LeadingNumber(value.GetString());
      }
      CStringA closeName;
      int32_t closeEnd = -1;
      int32_t close = -1;
      // Closing tags of inner elements are passed over until the first one named body, compared
      // without regard to case.
      for (int32_t from = start;;) {
        close = FindNextTag(html, &closeName, &closeEnd, from, false);
        if (close < 0 || IsNamed(closeName, "body")) {
          break;
        }
        from = closeEnd;
      }
      // The content starts at end + 1, so a closing tag at that position means an empty body. With
      // the body tag's ">" at 5 and the closing tag at 7, one byte is copied from position 6.
      if (close < 0 || close <= end + 1) {
        if (close < 0) {
          QV_TRACE_INFO(4, TEXT("ToolbarPageBuilder::ParseFragment: body without closing tag"));
        }
        // Links that earlier calls appended to css are dropped too, not just those of this
        // fragment.
        css->Empty();
        body->Empty();
        *width = 0;
        return E_FAIL;
      }
      body->SetString(html + end + 1, close - end - 1);
      return S_OK;
    }
  } catch (...) {
    QV_TRACE_ERROR(5, TEXT("UIHostSrvcImpl: out of memory parsing a fragment"));
    return E_OUTOFMEMORY;
  }
}

HRESULT ToolbarPageBuilder::LoadFragment(HMODULE module, LPCWSTR name, CStringA* css, CStringA* body,
                                         int32_t* width) {
  // FindResourceW takes a null module to mean the executable of the process, so null is refused
  // before the lookup.
  if (module == nullptr) {
    return E_FAIL;
  }
  try {
    CStringA text;
    const HRESULT hr = LoadHtmlResource(module, name, &text);
    if (FAILED(hr)) {
      return hr;
    }
    if (text.IsEmpty()) {
      return S_OK;
    }
    return ParseFragment(text.GetString(), css, body, width);
  } catch (...) {
    QV_TRACE_ERROR(6, TEXT("UIHostSrvcImpl: out of memory loading a fragment"));
    return E_OUTOFMEMORY;
  }
}

int ToolbarPageBuilder::ReplaceAll(CStringA* text, const char* what, const char* with) {
  const size_t whatLength = std::strlen(what);
  if (text == nullptr || whatLength == 0) {
    return 0;
  }
  // The view points into the caller's string, which must stay unchanged until the last append; the
  // result is therefore built apart and moved in at the end. Replacing "aa" by "b" in "aaa" gives
  // "ba" and a count of 1.
  const std::string_view source(text->GetString(), static_cast<size_t>(text->GetLength()));
  CStringA result;
  int count = 0;
  size_t pos = 0;
  for (size_t hit; (hit = source.find(what, pos, whatLength)) != npos; pos = hit + whatLength) {
    result.Append(source.data() + pos, static_cast<int>(hit - pos));
    result.Append(with);
    ++count;
  }
  if (count > 0) {
    result.Append(source.data() + pos, static_cast<int>(source.size() - pos));
    *text = std::move(result);
  }
  return count;
}

void ToolbarPageBuilder::FillTemplate(CStringA* page, bool rightToLeft, const CStringA& css, const CStringA& body) {
  // The direction is settled before any fragment text goes in, so a stylesheet name or dir
  // attribute inside css or body is not rewritten. The css goes in before the body, so a style
  // placeholder within the body text stays as it is.
  if (rightToLeft) {
    ReplaceAll(page, "zrtoolbarbase.css", "zrtoolbarbase_rtl.css");
  }
  ReplaceAll(page, "dir=\"ltr\"", rightToLeft ? "dir=\"rtl\"" : " ");
  if (ReplaceAll(page, "<css-ext/>", css.GetString()) == 0) {
    QV_TRACE_INFO(7, TEXT("ToolbarPageBuilder: template without style placeholder"));
  }
  if (ReplaceAll(page, "<body-ext/>", body.GetString()) == 0) {
    QV_TRACE_INFO(8, TEXT("ToolbarPageBuilder: template without body placeholder"));
  }
}
