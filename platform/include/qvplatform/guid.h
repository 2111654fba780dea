// GUID text: StringFromGUID2, IIDFromString, CLSIDFromString, and CoCreateGuid.
#pragma once

#include <qvplatform/base.h>

extern "C" {
// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case); returns the characters written with the
// terminator (39), or 0 when cchMax is too small.
QVP_API int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// Braced form only, hex digits of either case. NULL text gives GUID_NULL and S_OK. Malformed text:
// E_INVALIDARG from IIDFromString, CO_E_CLASSSTRING from CLSIDFromString.
QVP_API HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
QVP_API HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// A random (version 4) GUID.
QVP_API HRESULT WINAPI CoCreateGuid(GUID* pguid);
}
