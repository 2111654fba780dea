// The toolbar page's text: templates and fragments read from RT_HTML resources, the scanner that
// takes style links, body content and width out of a fragment, and the template's adaptation to
// the page direction. All page text is narrow and handled byte by byte.
#pragma once

#include <windows.h>

#include <atlbase.h>
#include <atlstr.h>

#include <cstdint>

class ToolbarPageBuilder {
 public:
  // The RT_HTML resource `name` of `module` as text up to its first zero byte. A name missing in
  // the module is looked for in the class library's resource modules, in their order.
  static HRESULT LoadHtmlResource(HMODULE module, LPCWSTR name, CStringA* text);

  // Style links naming "text/css" (made self-closing) are appended to css; the text inside the
  // body goes to body and the body tag's width to width. A body tag without its closing tag, or
  // with empty content, empties all three and gives E_FAIL. A page without body tag leaves body
  // and width alone.
  static HRESULT ParseFragment(const char* html, CStringA* css, CStringA* body, int32_t* width);

  // LoadHtmlResource then ParseFragment; an empty resource leaves the outputs alone.
  static HRESULT LoadFragment(HMODULE module, LPCWSTR name, CStringA* css, CStringA* body, int32_t* width);

  // The next opening (or closing) tag at or after `from`: position of its "<", its name and the
  // position of its ">" in end; -1 when there is none.
  static int32_t FindNextTag(const char* html, CStringA* name, int32_t* end, int32_t from, bool opening);

  // The value of the last width attribute of the tag between tagStart and tagEnd: its position,
  // or -1 (value then empty).
  static int32_t GetWidthAttribute(const char* html, int32_t tagEnd, CStringA* value, int32_t tagStart);

  // Replaces every non-overlapping occurrence of `what`, left to right, without scanning the
  // inserted text again. The number of replacements.
  static int ReplaceAll(CStringA* text, const char* what, const char* with);

  // Turns a template into the page: the direction of the layout, the style links and the body.
  // A placeholder the template lacks is traced and the page still made.
  static void FillTemplate(CStringA* page, bool rightToLeft, const CStringA& css, const CStringA& body);
};
