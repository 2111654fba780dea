// qvEchoHost: the baseline of the native-messaging benchmarks. Chromium starts it like the real
// host; it writes every frame back at once, unchanged, and ends when its standard input ends.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Chromium refuses frames over 1 MB from a host; larger ones are read and dropped.
constexpr uint32_t kLongestFrame = 1024u * 1024u;

bool ReadExactly(void* buffer, size_t size) {
  return size == 0 || std::fread(buffer, 1, size, stdin) == size;
}

}  // namespace

int main() {
  std::vector<char> frame;
  for (;;) {
    uint32_t length = 0;  // native byte order, as Chromium writes it
    if (!ReadExactly(&length, sizeof(length))) return 0;
    frame.resize(length);
    if (!ReadExactly(frame.data(), length)) return 0;
    if (length > kLongestFrame) continue;
    if (std::fwrite(&length, sizeof(length), 1, stdout) != 1 ||
        (length > 0 && std::fwrite(frame.data(), 1, length, stdout) != length) || std::fflush(stdout) != 0) {
      return 1;
    }
  }
}
