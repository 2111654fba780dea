// The browser model's entries that the information bar and the HTML window helper fill.
#pragma once

namespace ui {

// Puts CreateInfoBar and IsToolbarVisible into the browser model's site, keeping its other
// entries.
void InstallInfoBarSite();

}  // namespace ui
