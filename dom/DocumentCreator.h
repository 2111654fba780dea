// The page documents the browser model asks for: made in the creator's order from what the tab's
// message carries.
#pragma once

#include <windows.h>

#include <cstdint>

class IDOMDocument;
class TabInstance;

namespace dom {

// Create, SetTabId (the creation id), SetFrameId, SetWindowId, LoadJson (when there is a
// snapshot). A snapshot that does not parse leaves the document without elements and is traced;
// the document is still made.
HRESULT CreateTabDocument(uint32_t browserKind, TabInstance* tab, uint32_t windowId, uint64_t frameId,
                          uint32_t creationId, const WCHAR* snapshot, IDOMDocument** out);
// Puts CreateTabDocument into the browser model's site, keeping its other entries.
void InstallDocumentCreator();

}  // namespace dom
