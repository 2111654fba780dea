// A reader of small INI-style files with the conventions of the private-profile string function.
//
// Lines end with CR LF; names compare without regard to case and only over the length of the name
// asked for, so a header "isolation2" matches section "isolation" and a key "silo_old" matches
// "silo"; the first match wins. Whoever writes these files keeps that in mind.
#pragma once

#include <windows.h>

namespace qv {

// One value (key given) or the list of a section's entries (key null) of file; the default (or
// "") when anything is missing. Returns the characters written without the terminator: size - 1
// for a cut value, size - 2 for a cut list. Nothing is written for a null out or a size of 0.
size_t ReadProfileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultValue, WCHAR* out, DWORD size,
                         const WCHAR* file);

// The value of key in section of the decoded text; its length, 0 when missing or empty.
size_t FindProfileValue(const WCHAR* text, const WCHAR* section, const WCHAR* key, WCHAR* value, size_t capacity);
// The section's entries, each terminated, with one terminator more at the end; the length with
// that final terminator counted.
size_t ListProfileKeys(const WCHAR* text, const WCHAR* section, WCHAR* list, size_t capacity);
// Removes spaces and tabs at the start in place, never the last character; null for null or "".
WCHAR* TrimLeadingBlanks(WCHAR* text);

}  // namespace qv
