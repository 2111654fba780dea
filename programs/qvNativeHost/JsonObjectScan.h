// One pass over a frame that tells, without building its tree, that it is a JSON object in UTF-8
// which the extension bridge's strict reader takes. It knows only plain text: key names without
// escapes, no lone surrogate escapes, no raw control characters, nesting well within the reader's
// limit. Anything else is "not sure" and goes to the reader, so the verdict stays the reader's.
#pragma once

#include <string_view>

namespace nmh {

// True: certainly an object the reader takes. False: not sure.
bool IsPlainJsonObject(std::string_view text);

}  // namespace nmh
