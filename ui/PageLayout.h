// The direction the session's pages are laid out in, which the surfaces hand to the extension.
#pragma once

#include <windows.h>

class PluginManager;

// True when the layout's first three characters are "rtl", ASCII case ignored; false for a
// shorter, empty or null layout.
bool IsRightToLeftLayout(const WCHAR* layout);
// The session's layout read through the plug-in manager; false when it cannot be read (traced).
bool ReadRightToLeftLayout(PluginManager* manager);
