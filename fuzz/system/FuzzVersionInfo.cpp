// The version-resource reader of a file. The first byte chooses the input's form: the whole file,
// or the resource table alone, wrapped into a well-formed image so that the table's parser and
// the version block's reader get the input.
#include <windows.h>

#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> WrapTable(const uint8_t* table, size_t size) {
  const char name[] = "QVRSRC";
  const size_t noteAt = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
  const size_t noteSize = sizeof(Elf64_Nhdr) + 8 + ((size + 3) & ~size_t(3));
  std::vector<uint8_t> image(noteAt + noteSize, 0);
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = 1;
  memcpy(image.data(), &header, sizeof(header));
  Elf64_Phdr note{};
  note.p_type = PT_NOTE;
  note.p_offset = noteAt;
  note.p_filesz = noteSize;
  note.p_align = 4;
  memcpy(image.data() + sizeof(Elf64_Ehdr), &note, sizeof(note));
  Elf64_Nhdr nhdr{sizeof(name), static_cast<Elf64_Word>(size), 1};
  memcpy(image.data() + noteAt, &nhdr, sizeof(nhdr));
  memcpy(image.data() + noteAt + sizeof(nhdr), name, sizeof(name));
  if (size > 0) memcpy(image.data() + noteAt + sizeof(nhdr) + 8, table, size);
  return image;
}

const std::string& FuzzFile() {
  static const std::string path = "/tmp/qv-fuzz-version-" + std::to_string(getpid()) + ".so";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<uint8_t> file = data[0] & 1 ? WrapTable(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  FILE* f = fopen(FuzzFile().c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  std::u16string path(FuzzFile().begin(), FuzzFile().end());

  DWORD handle = 0;
  DWORD length = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (length == 0) return 0;
  std::vector<uint8_t> block(length);
  // Also a buffer shorter than the block: queries must stay inside what was copied.
  DWORD copied = (data[0] & 2) ? length / 2 + 1 : length;
  if (!GetFileVersionInfoW(path.c_str(), handle, copied, block.data())) return 0;
  const WCHAR* queries[] = {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\CompanyName",
                            u"\\StringFileInfo", u"\\\\StringFileInfo\\\\040904B0\\\\ProductVersion"};
  for (const WCHAR* query : queries) {
    LPVOID value = nullptr;
    UINT valueLength = 0;
    if (VerQueryValueW(block.data(), query, &value, &valueLength) && value != nullptr && valueLength > 0) {
      volatile uint8_t sink = static_cast<const uint8_t*>(value)[0];
      (void)sink;
    }
  }
  return 0;
}
