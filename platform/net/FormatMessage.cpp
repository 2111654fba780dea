// FormatMessageW for the system texts of the codes that the code traces.
#include <qvplatform/security.h>
#include <qvplatform/message.h>

#include <cstring>

namespace {

// Plain ASCII without the line end, which FormatMessageW appends. Keep new texts in ASCII, because
// each byte is widened to one UTF-16 unit.
const struct {
  DWORD code;
  const char* text;
} kMessages[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {87, "The parameter is incorrect."},
    {122, "The data area passed to a system call is too small."},
    {1168, "Element not found."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10091, "WSAStartup cannot function at this time because the underlying system it uses to provide network "
            "services is currently unavailable."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10109, "The specified class was not found."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not "
            "receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

}  // namespace

extern "C" {

// Looks the code up in the table and widens its text. The source, language and argument parameters
// are unnamed and have no effect, so no inserts are filled in.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize,
                            va_list*) {
  if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & (FORMAT_MESSAGE_FROM_STRING)) != 0 ||
      lpBuffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = nullptr;
  for (const auto& message : kMessages) {
    if (message.code == dwMessageId) text = message.text;
  }
  // Codes outside the table fail with their own error, before any buffer is allocated or written.
  if (text == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Counts the text and the line end but not the terminator. "Access is denied." has 17
  // characters, so length is 19 and a caller's buffer needs room for 20.
  size_t length = strlen(text) + 2;  // with CR LF
  WCHAR* out = lpBuffer;
  // With this flag lpBuffer is really the address of a pointer that receives the new block. The
  // caller owns the block and releases it with LocalFree.
  if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // Here nSize is a minimum, not a limit: 64 with a length of 19 allocates 64 units, while 0
    // allocates 20.
    size_t units = length + 1 > nSize ? length + 1 : nSize;
    out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, units * sizeof(WCHAR)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<WCHAR**>(lpBuffer) = out;
  } else if (nSize < length + 1) {
    // Too small a buffer is left untouched instead of receiving a shortened text.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Stops two short of length, leaving those places for the CR and LF written next.
  for (size_t i = 0; i + 2 < length; ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  out[length - 2] = u'\r';
  out[length - 1] = u'\n';
  out[length] = 0;
  // The terminator is not part of the returned count.
  return static_cast<DWORD>(length);
}

}  // extern "C"
