// The names of folders by their case-folded form, for the lookups without regard to case that
// the file functions make when a name is missing.
#pragma once

#include <string>

namespace qvp::file {

// What MatchInFolder answers when folder is not there (or is no folder).
inline constexpr int NO_FOLDER = -1;

// The entry of folder that name matches without regard to case: 1 with it in found (the entry
// spelled exactly as name when there is one), 0 for none, 2 for more than one, NO_FOLDER.
//
// A folder's listing is kept and used again while the folder is the one it was read from. On a
// local file system a change watch reports every change of its names, by any process, and the
// listing follows them; it is dropped when changes may have passed unreported (an overflow of
// the reports). Elsewhere it is used only while the folder's change times are those it was read
// with, and kept only when those times lie clearly before the reading: the file system stamps
// times by a coarse clock, so a change within the same tick as the reading could leave them as
// they were.
int MatchInFolder(const std::string& folder, const std::string& name, std::string& found);

}  // namespace qvp::file
