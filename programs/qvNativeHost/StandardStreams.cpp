#include "StandardStreams.h"

namespace nmh {

// Streams here carry bytes as they are: there is no text mode to leave.
bool UseBinaryStandardStreams() { return true; }

}  // namespace nmh
