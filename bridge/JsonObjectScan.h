// One pass over a message that tells, without building its tree, that it is a JSON object in UTF-8
// which the extension bridge's strict reader takes. It knows only plain text: key names without
// escapes, no lone surrogate escapes, no raw control characters, nesting well within the reader's
// limit. Anything else is "not sure" and goes to the reader, so the verdict stays the reader's.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

class JsonObjectScan {
 public:
  // A top-level member the scan notes on its way: a string without escapes as the text between its
  // quotes, another scalar as its literal; Other for an escaped string, an object or an array.
  struct Member {
    enum class Kind { Absent, String, Number, True, False, Null, Other };
    Kind kind = Kind::Absent;
    std::string_view text;
  };
  struct NamedMember {
    std::string_view name;
    Member value;
  };
  // What the intake asks of a message before its tree is built; an answer is read from `noted`
  // when it holds every member.
  struct TopLevel {
    static constexpr size_t MAX_NOTED = 16;
    size_t members = 0;
    Member messageName;
    Member methodName;  // "method_name"
    Member windowId;
    size_t notedCount = 0;  // the first members, in their order
    NamedMember noted[MAX_NOTED];
    // The member of that name when every member is noted; null when absent or not all are noted.
    const Member* Find(std::string_view name) const;
    bool AllNoted() const { return notedCount == members; }
  };
  // The names of the open objects; kept by the caller between scans so that they keep their room.
  struct Scratch {
    std::vector<std::string_view> names;
    std::vector<std::string_view> sorted;
  };

  // True: certainly an object the reader takes, and `top` (when given) tells its members above.
  // False: not sure.
  static bool IsPlainObject(std::string_view text, Scratch& scratch, TopLevel* top = nullptr);
};
