// The browser's frames are bytes: standard input and output carry them unchanged.
#pragma once

namespace nmh {

// Puts standard input and output in binary mode where the system knows another; false when it
// could not.
bool UseBinaryStandardStreams();

}  // namespace nmh
