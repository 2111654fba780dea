// The names of folders by their case-folded form, for the lookups without regard to case that
// the file functions make when a name is missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
//
// With serial, it is set to the number of the watched listing that answered, renewed at every
// change of its names; 0 when no watch keeps the answer exact.
int MatchInFolder(const std::string& folder, const std::string& name, std::string& found, uint64_t* serial = nullptr);

// One folder of a path looked up without regard to case, and the serial of its answer.
struct CTrailStep {
  std::string folder;
  uint64_t serial;
};

// Keeps what a path looked up without regard to case was found as, with the folders looked in
// from the first that exists as written; only when a watch keeps each of them exact and none is
// reached through a symbolic link.
void RememberCase(const std::string& asked, const std::string& found, const std::vector<CTrailStep>& trail);

// True, with path set to what it was found as, when path was remembered and since then its first
// folder is the same and no folder of its trail has changed its names.
bool KnownCase(std::string& path);

}  // namespace qvp::file
