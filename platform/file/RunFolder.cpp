// The per-user run folder and the socket file names of pipes and channels in it.
#include <qvplatform/config.h>
#include <qvplatform/runfolder.h>
#include <qvplatform/trace.h>

#include "PathText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void TraceRefused(const std::string& folder, const char* why) {
  std::string text = "run folder refused: " + folder + ": " + why;
  QvTraceWriteA(QvPlatformTraceProvider(), TRACE_LEVEL_ERROR, __FILE__, 1, text.c_str());
}

std::string ConfiguredFolder() {
  const char* env = getenv("QV_IPC_DIR");
  std::string folder = (env != nullptr && *env != '\0') ? std::string(env)
                                                        : qvp::GetConfigFolder(qvp::ConfigKey::DataDir) + "/run";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// Creates the missing folders of `path` (mode 0700); the checks below judge the last one.
void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0700);
  mkdir(path.c_str(), 0700);
}

// SHA-256 of a byte string (FIPS 180-4), for names of any length in a fixed-size file name.
class CSha256 {
 public:
  void Update(const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      m_block[m_used++] = data[i];
      if (m_used == 64) {
        Compress();
        m_used = 0;
      }
    }
    m_bytes += size;
  }

  void Final(unsigned char out[32]) {
    uint64_t bits = m_bytes * 8;
    unsigned char pad = 0x80;
    Update(&pad, 1);
    unsigned char zero = 0;
    while (m_used != 56) Update(&zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    Update(length, 8);
    for (int i = 0; i < 8; ++i)
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(m_state[i] >> (24 - 8 * b));
  }

 private:
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void Compress() {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(m_block[4 * i]) << 24) | (uint32_t(m_block[4 * i + 1]) << 16) |
             (uint32_t(m_block[4 * i + 2]) << 8) | uint32_t(m_block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
    uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    m_state[0] += a;
    m_state[1] += b;
    m_state[2] += c;
    m_state[3] += d;
    m_state[4] += e;
    m_state[5] += f;
    m_state[6] += g;
    m_state[7] += h;
  }

  uint32_t m_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char m_block[64] = {};
  size_t m_used = 0;
  uint64_t m_bytes = 0;
};

}  // namespace

namespace qvp {

BOOL GetRunFolder(std::string& folder) {
  std::string path = ConfiguredFolder();
  MakeFolders(path);
  // O_NOFOLLOW: a link in the last place is refused rather than followed to wherever it points.
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      TraceRefused(path, "a symbolic link");
      SetLastError(ERROR_ACCESS_DENIED);
    } else {
      TraceRefused(path, strerror(error));
      SetLastError(error == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    }
    return FALSE;
  }
  struct stat st{};
  BOOL ok = FALSE;
  if (fstat(fd, &st) != 0) {
    TraceRefused(path, strerror(errno));
    SetLastError(ERROR_ACCESS_DENIED);
  } else if (st.st_uid != geteuid()) {
    TraceRefused(path, "owned by another user");
    SetLastError(ERROR_ACCESS_DENIED);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    TraceRefused(path, "writable by others");
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    // The user's own folder that others merely read: closed to them as well.
    if ((st.st_mode & 07777) != 0700) fchmod(fd, 0700);
    ok = TRUE;
  }
  close(fd);
  if (ok) {
    folder = path;
    SetLastError(ERROR_SUCCESS);
  }
  return ok;
}

std::string GetRunFileName(const std::u16string& name) {
  CSha256 digest;
  for (char16_t c : name) {
    char16_t folded = qvp::path::FoldCase(c);
    unsigned char bytes[2] = {static_cast<unsigned char>(folded & 0xFF), static_cast<unsigned char>(folded >> 8)};
    digest.Update(bytes, 2);
  }
  unsigned char sum[32];
  digest.Final(sum);
  // 128 bits keep names apart and leave room in a socket address for a long folder.
  static const char hex[] = "0123456789abcdef";
  std::string file = "qv-";
  for (int i = 0; i < 16; ++i) {
    file += hex[sum[i] >> 4];
    file += hex[sum[i] & 15];
  }
  return file;
}

BOOL GetRunFilePath(const std::u16string& name, std::string& path) {
  std::string folder;
  if (!GetRunFolder(folder)) return FALSE;
  path = folder + "/" + GetRunFileName(name);
  return TRUE;
}

}  // namespace qvp
