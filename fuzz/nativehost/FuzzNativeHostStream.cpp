// The native-messaging host's standard input: Chromium's frames read through partial reads of
// varying size, each frame checked as the host checks it before relaying.
#include <cstdint>
#include <cstring>
#include <string>

#include "NativeHostFrames.h"

namespace {

// Gives the input in pieces whose sizes come from the input's first byte, as a pipe would.
class CPieces : public nmh::IByteSource {
 public:
  CPieces(const uint8_t* data, size_t size) : m_data(data), m_size(size) {
    if (m_size > 0) {
      m_piece = 1u + m_data[0];
      ++m_data;
      --m_size;
    }
  }
  bool Read(void* buffer, DWORD size, DWORD* read) override {
    *read = 0;
    if (m_size == 0) return false;
    size_t n = size < m_piece ? size : m_piece;
    if (n > m_size) n = m_size;
    std::memcpy(buffer, m_data, n);
    m_data += n;
    m_size -= n;
    *read = static_cast<DWORD>(n);
    return true;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_piece = 4096;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPieces input(data, size);
  nmh::CFrameReader reader(input);
  std::string frame;
  for (;;) {
    nmh::CFrameReader::Outcome outcome = reader.Next(frame);
    if (outcome == nmh::CFrameReader::Outcome::Ended) break;
    if (outcome != nmh::CFrameReader::Outcome::Frame) continue;
    if (frame.size() != reader.LastLength()) __builtin_trap();
    if (nmh::IsExtensionMessage(frame)) {
      // What is relayed must be a whole frame again.
      std::string encoded = nmh::EncodeFrame(frame);
      if (encoded.size() != frame.size() + 4 || encoded.compare(4, std::string::npos, frame) != 0) __builtin_trap();
    }
  }
  return 0;
}
