// The collection exchanged with the native-messaging hosts over the user-session channel, and the
// channel's message types.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qvIValueCollection.h"

// The kind of browser bridge that owns a window. This module is the bridge of kind 3.
using BrowserKind = uint32_t;
inline constexpr BrowserKind BROWSER_KIND_CHROME = 3;

// Keys of the collection (`qv::IKeyValueCollection`).
namespace NativeHostMessageKey {
// Object: a `qv::IString` holding the UTF-8 JSON text of one message (or a host's greeting).
inline constexpr uint64_t Payload = 2;
// DWORD: the browser window the message concerns; with the browser kind it selects the route.
inline constexpr uint64_t WindowId = 3;
// DWORD: the `BrowserKind`; required on receipt and not 0 on sending.
inline constexpr uint64_t BrowserKind = 4;
}  // namespace NativeHostMessageKey

// {C9B19B88-B5A2-4725-8347-FED6765187D7}: everything the hosts send.
inline constexpr GUID CMDID_NATIVEHOST_FROMEXTENSION = {
    0xC9B19B88, 0xB5A2, 0x4725, {0x83, 0x47, 0xFE, 0xD6, 0x76, 0x51, 0x87, 0xD7}};
// {B63765DB-5C65-46A0-ABF6-201778B55A60}: everything the module sends.
inline constexpr GUID CMDID_NATIVEHOST_TOEXTENSION = {
    0xB63765DB, 0x5C65, 0x46A0, {0xAB, 0xF6, 0x20, 0x17, 0x78, 0xB5, 0x5A, 0x60}};

class NativeHostMessage {
 public:
  // A new collection {2: string object with `utf8Json`, 3: windowId, 4: browserKind} with one
  // reference. E_OUTOFMEMORY when the collection cannot be made or filled, E_FAIL when the string
  // object cannot be made.
  static HRESULT Create(BrowserKind browserKind, uint32_t windowId, std::string_view utf8Json,
                        qv::IKeyValueCollection** out);
  // The same from a text that ends in a zero byte, which the string object takes without a copy first.
  static HRESULT Create(BrowserKind browserKind, uint32_t windowId, const std::string& utf8Json,
                        qv::IKeyValueCollection** out);
  static HRESULT Create(BrowserKind browserKind, uint32_t windowId, const char* utf8Json,
                        qv::IKeyValueCollection** out);

 private:
  static HRESULT CreateFromTerminated(BrowserKind browserKind, uint32_t windowId, const char* utf8Json, size_t length,
                                      qv::IKeyValueCollection** out);
};
