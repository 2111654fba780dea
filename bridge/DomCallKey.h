// Keys of a page-request collection and of the collection that carries its answer
// (`qv::IKeyValueCollection`). One number means the same in a request and in its reply unless
// noted. Narrow strings are UTF-8.
#pragma once

#include <cstdint>

namespace DomCallKey {
inline constexpr uint64_t WindowId = 0;      // DWORD: browser window id ("windowId")
inline constexpr uint64_t TabId = 1;         // DWORD: browser tab id ("tabId")
inline constexpr uint64_t ElementId = 9;     // narrow: element id ("id")
inline constexpr uint64_t ElementType = 10;  // reply, narrow: element type ("type")
inline constexpr uint64_t ElementText = 11;  // reply, narrow: element text, maybe obfuscated ("text")
inline constexpr uint64_t InnerHtml = 12;    // narrow: inner HTML ("innerHtml" / "html")
inline constexpr uint64_t OuterHtml = 13;    // reply, narrow: outer HTML ("html")
inline constexpr uint64_t AttName = 14;      // narrow: attribute name ("att_name")
inline constexpr uint64_t AttValue = 15;     // narrow: attribute value ("att_value")
inline constexpr uint64_t AttType = 16;      // request, DWORD: kind of attribute read ("att_type")
inline constexpr uint64_t RenderFailed = 17;  // reply, DWORD: 1 when "RenderHtml" failed
inline constexpr uint64_t LocType = 18;      // request, DWORD: kind of location ("loc_type")
inline constexpr uint64_t LocTop = 19;       // reply, DWORD (signed value): "top"
inline constexpr uint64_t LocRight = 20;     // reply, DWORD (signed value): "right"
inline constexpr uint64_t LocLeft = 21;      // reply, DWORD (signed value): "left"
inline constexpr uint64_t LocBottom = 22;    // reply, DWORD (signed value): "bottom"
inline constexpr uint64_t MethodName = 24;   // narrow: page method ("method_name")
inline constexpr uint64_t Outer = 25;        // request DWORD, reply bool: outer rather than inner HTML
inline constexpr uint64_t CallerId = 30;     // request, narrow: "HTMLFunction"; never sent
inline constexpr uint64_t WindowType = 34;   // request, DWORD: `HtmlWindowType` ("window_type")
inline constexpr uint64_t Html = 35;         // request, narrow: HTML to render ("html")
inline constexpr uint64_t Css = 36;          // request, narrow: style sheet ("css")
inline constexpr uint64_t Rtl = 37;          // request, bool: right-to-left layout ("rtl")
inline constexpr uint64_t AnnotatedUrls = 39;  // reply, object: wide URL strings under keys 0, 1, ...
inline constexpr uint64_t ReturnValue = 40;  // reply, bool: "returnValue"
inline constexpr uint64_t Visibility = 41;   // reply, bool: "visibility"
inline constexpr uint64_t DirStyle = 42;     // reply, wide: "dirStyle"
inline constexpr uint64_t Encrypted = 43;    // bool: text asked for / returned obfuscated ("encrypted")
}  // namespace DomCallKey
