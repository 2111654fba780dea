// A reader of minidump files for the tests: parses the streams the writer makes and checks that
// every location lies inside the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvtest {

// The stack and context are copies of the bytes that the thread's entry points to.
struct CDumpThread {
  uint32_t id = 0;
  uint64_t stackStart = 0;
  std::vector<uint8_t> stack;
  std::vector<uint8_t> context;  // the CONTEXT bytes
};

// The cv fields stay zero and empty when the module's debug record is shorter than 24 bytes.
struct CDumpModule {
  uint64_t base = 0;
  uint32_t size = 0;
  uint32_t timeDateStamp = 0;
  std::basic_string<WCHAR> name;
  uint32_t fixedSignature = 0;
  uint32_t fileVersionMS = 0;
  uint32_t fileVersionLS = 0;
  uint32_t cvSignature = 0;
  uint8_t cvGuid[16] = {};
  std::string cvFileName;
};

// Memory from start on lies in the file from rva on, whichever of the two lists the range came
// from.
struct CDumpRange {
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t rva = 0;
};

// Decodes the whole dump in the constructor, so an object exists only if every check passed. Parse
// fills the public fields through Get, Slice and String, which check bounds with Need and throw
// std::runtime_error; Read later uses the stored ranges to turn a memory address into a file
// offset.
class CMiniDump {
 public:
  // wineSystemString: Wine's writer leaves the service-pack string of the system information
  // without its terminator; Windows' and ours end every string with one.
  explicit CMiniDump(const std::string& path, bool wineSystemString = false) : m_wineSystemString(wineSystemString) {
    // A file that can't be opened leaves no bytes, and Parse then throws on its first Get.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    m_bytes.assign(all.begin(), all.end());
    Parse();
  }

  uint32_t version = 0;
  uint64_t flags = 0;
  // Parse decodes the streams in ascending order of type, not in directory order.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;  // type -> {size, rva}
  uint16_t architecture = 0;
  uint32_t platformId = 0;
  uint32_t processId = 0;
  std::vector<CDumpThread> threads;
  std::vector<CDumpModule> modules;
  std::vector<CDumpRange> memory;    // memory list
  std::vector<CDumpRange> memory64;  // full-memory list
  bool hasException = false;
  uint32_t exceptionThread = 0;
  uint32_t exceptionCode = 0;
  uint64_t exceptionAddress = 0;
  std::vector<uint64_t> exceptionParameters;
  bool hasUnloadedList = false;

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }

  // The bytes of [address, address + size) from the memory or full-memory list, or empty.
  std::vector<uint8_t> Read(uint64_t address, size_t size) const {
    for (const auto* list : {&memory, &memory64}) {
      for (const CDumpRange& r : *list) {
        // The request must fit in one range; one that spans two neighbours gives an empty result.
        // With start 0x1000, size 0x100 and rva 0x500, Read(0x1010, 0x20) returns the 0x20 bytes
        // at offset 0x510.
        if (address >= r.start && address + size <= r.start + r.size) return Slice(r.rva + (address - r.start), size);
      }
    }
    return {};
  }

 private:
  std::vector<uint8_t> m_bytes;
  bool m_wineSystemString = false;

  void Need(uint64_t at, uint64_t size) const {
    // The second test catches a sum that wraps: 2^64 - 8 plus 16 gives 8, which could pass the
    // first.
    if (at + size > m_bytes.size() || at + size < at) throw std::runtime_error("location outside the file");
  }
  template <class T>
  T Get(uint64_t at) const {
    Need(at, sizeof(T));
    T v;
    // Copied because a file offset need not be aligned for T.
    memcpy(&v, &m_bytes[at], sizeof v);
    return v;
  }
  std::vector<uint8_t> Slice(uint64_t at, uint64_t size) const {
    Need(at, size);
    return std::vector<uint8_t>(m_bytes.begin() + static_cast<long>(at),
                                m_bytes.begin() + static_cast<long>(at + size));
  }
  std::basic_string<WCHAR> String(uint32_t rva, bool terminated = true) const {
    const uint32_t bytes = Get<uint32_t>(rva);
    // The length counts bytes without the terminator: "abc" stores 6, so 8 bytes must follow the
    // length, with the terminator at rva + 10.
    Need(rva + 4, bytes + (terminated ? 2ull : 0ull));
    std::basic_string<WCHAR> s(bytes / 2, TEXT('\0'));
    memcpy(s.data(), &m_bytes[rva + 4], bytes);
    if (terminated && Get<uint16_t>(rva + 4 + bytes) != 0) throw std::runtime_error("string without terminator");
    return s;
  }

  void Parse() {
    if (Get<uint32_t>(0) != 0x504D444Du) throw std::runtime_error("no MDMP signature");
    version = Get<uint32_t>(4);
    const uint32_t count = Get<uint32_t>(8);
    const uint32_t directory = Get<uint32_t>(12);
    flags = Get<uint64_t>(24);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = directory + i * 12ull;
      const uint32_t type = Get<uint32_t>(at), size = Get<uint32_t>(at + 4), rva = Get<uint32_t>(at + 8);
      // This also covers the types that the switch below ignores.
      Need(rva, size);
      if (!streams.emplace(type, std::make_pair(size, rva)).second) throw std::runtime_error("stream twice");
    }
    for (const auto& [type, location] : streams) {
      const uint32_t rva = location.second;
      switch (type) {
        case 7:  // system information
          architecture = Get<uint16_t>(rva);
          platformId = Get<uint32_t>(rva + 20);
          // Called for its checks alone; the text is dropped.
          String(Get<uint32_t>(rva + 24), !m_wineSystemString);
          break;
        case 15:  // misc information
          // Without bit 0 of the flags the stream holds no valid process id, and processId stays
          // 0.
          if (Get<uint32_t>(rva + 4) & 1) processId = Get<uint32_t>(rva + 8);
          break;
        case 3: {  // threads
          const uint32_t n = Get<uint32_t>(rva);
          for (uint32_t i = 0; i < n; ++i) {
            // Entries of 48 bytes follow the 4-byte count. Each location stores its size before
            // its rva, the reverse of Slice's parameters.
            const uint64_t t = rva + 4 + i * 48ull;
            CDumpThread thread;
            thread.id = Get<uint32_t>(t);
            thread.stackStart = Get<uint64_t>(t + 24);
            thread.stack = Slice(Get<uint32_t>(t + 36), Get<uint32_t>(t + 32));
            thread.context = Slice(Get<uint32_t>(t + 44), Get<uint32_t>(t + 40));
            threads.push_back(std::move(thread));
          }
          break;
        }
        case 4: {  // modules
          const uint32_t n = Get<uint32_t>(rva);
          for (uint32_t i = 0; i < n; ++i) {
            const uint64_t m = rva + 4 + i * 108ull;
            CDumpModule module;
            module.base = Get<uint64_t>(m);
            module.size = Get<uint32_t>(m + 8);
            module.timeDateStamp = Get<uint32_t>(m + 16);
            module.name = String(Get<uint32_t>(m + 20));
            module.fixedSignature = Get<uint32_t>(m + 24);
            module.fileVersionMS = Get<uint32_t>(m + 24 + 8);
            module.fileVersionLS = Get<uint32_t>(m + 24 + 12);
            const uint32_t cvSize = Get<uint32_t>(m + 76), cvRva = Get<uint32_t>(m + 80);
            // The file name starts at byte 24, so a shorter record would make cvSize - 24 wrap. A
            // size of 30 leaves 6 name bytes: "a.pdb" and its terminator, which is then removed.
            if (cvSize >= 24) {
              module.cvSignature = Get<uint32_t>(cvRva);
              memcpy(module.cvGuid, Slice(cvRva + 4, 16).data(), 16);
              std::vector<uint8_t> name = Slice(cvRva + 24, cvSize - 24);
              module.cvFileName.assign(name.begin(), name.end());
              if (!module.cvFileName.empty() && module.cvFileName.back() == '\0') module.cvFileName.pop_back();
            }
            modules.push_back(std::move(module));
          }
          break;
        }
        case 5: {  // memory
          const uint32_t n = Get<uint32_t>(rva);
          for (uint32_t i = 0; i < n; ++i) {
            const uint64_t d = rva + 4 + i * 16ull;
            CDumpRange range{Get<uint64_t>(d), Get<uint32_t>(d + 8), Get<uint32_t>(d + 12)};
            Need(range.rva, range.size);
            memory.push_back(range);
          }
          break;
        }
        case 9: {  // full memory
          const uint64_t n = Get<uint64_t>(rva);
          // These entries have no rva of their own: their bytes lie back to back from this offset
          // in list order. With data at 0x1000 and sizes 0x200 and 0x300, the ranges get rva
          // 0x1000 and 0x1200.
          uint64_t data = Get<uint64_t>(rva + 8);
          for (uint64_t i = 0; i < n; ++i) {
            const uint64_t d = rva + 16 + i * 16;
            CDumpRange range{Get<uint64_t>(d), Get<uint64_t>(d + 8), data};
            Need(range.rva, range.size);
            data += range.size;
            memory64.push_back(range);
          }
          break;
        }
        case 6:  // exception
          hasException = true;
          exceptionThread = Get<uint32_t>(rva);
          exceptionCode = Get<uint32_t>(rva + 8);
          exceptionAddress = Get<uint64_t>(rva + 24);
          // The record has room for 15 parameters, at offsets 40 to 159; a larger count must not
          // read on into the context's location at 160.
          for (uint32_t i = 0, n = Get<uint32_t>(rva + 32); i < n && i < 15; ++i)
            exceptionParameters.push_back(Get<uint64_t>(rva + 40 + i * 8));
          // Only checks that the exception's context lies inside the file.
          Slice(Get<uint32_t>(rva + 164), Get<uint32_t>(rva + 160));
          break;
        case 14: hasUnloadedList = true; break;
        default: break;
      }
    }
  }
};

}  // namespace qvtest
