// Finds the resource table of an image: a note named "QVRSRC" in a PT_NOTE segment, read either
// from the file (outside input: every offset and size is checked) or from the mapped module.
#include "LoaderInternal.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

namespace qvp::loader {

namespace {

// Walks ELF program headers to the note segments and takes the payload of the first matching note
// as the resource table. ReadResourceSectionFromFile copies the table out of a file without
// loading it, while ResourceSectionOfModule returns a view into memory that is already mapped,
// found by the module's base address. Both search with FindNote, except that a module opened as a
// data file is answered by DataFileResources.
constexpr char NOTE_NAME[] = "QVRSRC";  // with its NUL: 7 bytes
constexpr uint32_t NOTE_TYPE = 1;
// Limits the buffer allocated for one segment to 268435456 bytes; larger segments are passed over.
constexpr uint64_t MAX_NOTE_SEGMENT = 256u << 20;

// The first resource note inside one note segment, or an empty span.
Span FindNote(const uint8_t* data, size_t size, uint64_t align) {
  const uint64_t a = align == 8 ? 8 : 4;
  auto roundUp = [a](uint64_t v) { return (v + a - 1) & ~(a - 1); };
  uint64_t pos = 0;
  // The size test comes first because the subtraction is unsigned: with 5 bytes of data, 5 - 12
  // would wrap to a huge limit.
  while (size >= sizeof(Elf64_Nhdr) && pos <= size - sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    memcpy(&header, data + pos, sizeof(header));
    uint64_t nameAt = pos + sizeof(header);
    // With 4-byte alignment, a note at 0 with a 7-byte name and a 10-byte payload has its name at
    // 12, its payload at 12 + 8 = 20 and the next note at 20 + 12 = 32.
    uint64_t descAt = nameAt + roundUp(header.n_namesz);
    uint64_t next = descAt + roundUp(header.n_descsz);
    // Must precede the name comparison: descAt within size proves that the name is too, and keeps
    // the subtraction from wrapping.
    if (descAt > size || header.n_descsz > size - descAt) return {};
    if (header.n_type == NOTE_TYPE && header.n_namesz == sizeof(NOTE_NAME) &&
        memcmp(data + nameAt, NOTE_NAME, sizeof(NOTE_NAME)) == 0)
      return {data + descAt, header.n_descsz};
    if (next <= pos) return {};
    pos = next;
  }
  return {};
}

// Succeeds only when the whole range was read. Short reads are continued; an error or the end of
// the file fails, with the buffer possibly partly filled.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    out += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) close(fd);
  }
};

// Callback of dl_iterate_phdr: 0 moves on to the next module, 1 ends the walk. The request holds
// the wanted base address and receives the note.
int PhdrSearch(dl_phdr_info* info, size_t, void* context) {
  auto* request = static_cast<std::pair<uintptr_t, Span>*>(context);
  uintptr_t low = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD) low = std::min<uintptr_t>(low, info->dlpi_phdr[i].p_vaddr);
  if (low == UINTPTR_MAX) return 0;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The base is the lowest loaded address rounded down to a page. With 4096-byte pages, a load
  // address of 0x7f0000000000 and a lowest p_vaddr of 0x1234 give 0x7f0000001000.
  if (((info->dlpi_addr + low) & ~(page - 1)) != request->first) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    Span note = FindNote(reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz, ph.p_align);
    if (note.data != nullptr) {
      request->second = note;
      return 1;
    }
  }
  // The right module has no such note, so the walk ends with an empty span.
  return 1;
}

}  // namespace

bool ReadResourceSectionFromFile(const std::string& path, std::vector<uint8_t>& table) {
  table.clear();
  FileCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return false;
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr header;
  if (fileSize < sizeof(header) || !ReadAt(file.fd, 0, &header, sizeof(header)) ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB) {
    SetLastError(ERROR_BAD_FORMAT);
    return false;
  }
  // The offset is checked before it is subtracted, so the room left for the header table cannot
  // wrap.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > fileSize ||
      static_cast<uint64_t>(header.e_phnum) * sizeof(Elf64_Phdr) > fileSize - header.e_phoff) {
    SetLastError(ERROR_BAD_FORMAT);
    return false;
  }
  std::vector<Elf64_Phdr> phdrs(header.e_phnum);
  if (!phdrs.empty() && !ReadAt(file.fd, header.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr))) {
    SetLastError(ERROR_READ_FAULT);
    return false;
  }
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type != PT_NOTE || ph.p_filesz == 0) continue;
    // A segment that fails these checks or cannot be read is skipped, so a later one may still
    // supply the table.
    if (ph.p_offset > fileSize || ph.p_filesz > fileSize - ph.p_offset || ph.p_filesz > MAX_NOTE_SEGMENT) continue;
    std::vector<uint8_t> segment(ph.p_filesz);
    if (!ReadAt(file.fd, ph.p_offset, segment.data(), segment.size())) continue;
    Span note = FindNote(segment.data(), segment.size(), ph.p_align);
    if (note.data != nullptr) {
      // Copied because the note points into the segment buffer, which goes away with this
      // iteration.
      table.assign(note.data, note.data + note.size);
      return true;
    }
  }
  SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
  return false;
}

// NULL stands for the first loaded module. The span is empty when nothing is found, and a span
// from a mapped module is valid only while that module stays mapped.
Span ResourceSectionOfModule(HMODULE module) {
  if (module == nullptr) {
    std::vector<ModuleEntry> modules = GetLoadedModules();
    if (modules.empty()) return {};
    module = modules.front().module;
  }
  if (IsDataFileModule(module)) return DataFileResources(module);
  std::pair<uintptr_t, Span> request{reinterpret_cast<uintptr_t>(module), Span{}};
  dl_iterate_phdr(PhdrSearch, &request);
  return request.second;
}

}  // namespace qvp::loader
