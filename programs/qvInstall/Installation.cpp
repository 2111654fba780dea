// The installation's own content: folders, files of the content list, trust list, silo, registry
// and the browser's host manifest.
#include "Installation.h"

#include "InstallationSystem.h"

#include <json/json.h>
#include <tomcrypt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include "qvWString.h"

namespace fs = std::filesystem;

namespace qvinstall {
namespace {

void Complain(const std::string& what, const fs::path& path, const std::error_code& error) {
  std::fprintf(stderr, "qvInstall: %s %s: %s\n", what.c_str(), path.string().c_str(), error.message().c_str());
}

// Binary mode leaves line ends as they are, and Lines deals with them. An empty file is a success
// with an empty text.
bool ReadText(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  text = bytes.str();
  return !in.bad();
}

// Accepts both line endings and drops empty lines: "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A content path stays inside the folder it names a file of.
bool IsPlainRelative(const fs::path& path) {
  if (path.empty() || path.is_absolute()) return false;
  // Compares whole parts, so "system/a..b" passes while "../a" and "system/../a" are refused, even
  // though the last would end up inside again.
  for (const fs::path& part : path) {
    if (part == "..") return false;
  }
  return true;
}

bool Sha256Hex(const fs::path& path, std::string& hex) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  hash_state state;
  sha256_init(&state);
  char buffer[65536];
  // The last block is usually short, which makes read fail although bytes arrived; gcount keeps
  // them in. A file of 70000 bytes is hashed as 65536 and then 4464.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    sha256_process(&state, reinterpret_cast<const unsigned char*>(buffer), static_cast<unsigned long>(in.gcount()));
  }
  // Tells a read error from the normal end of the file, so that the digest of half a file is not
  // returned.
  if (in.bad()) return false;
  unsigned char digest[32];
  sha256_done(&state, digest);
  static const char kDigits[] = "0123456789abcdef";
  hex.clear();
  for (unsigned char byte : digest) {
    // High half first: the byte 0xAF becomes "af". The result has 64 lower-case digits.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return true;
}

// One registered install step. RunInstallSteps sorts by order and uses the name in its error
// message.
struct CStep {
  std::string name;
  int order;
  PFN_InstallStep step;
};

std::vector<CStep>& Steps() {
  // Made on first use, so a step can be registered during static initialisation of another source
  // file, whichever is initialised first.
  static std::vector<CStep> steps;
  return steps;
}

}  // namespace

CInstallation::CInstallation(fs::path sourceFolder, CInstallOptions options)
    : m_source(std::move(sourceFolder)), m_options(std::move(options)) {
  std::error_code error;
  // A relative root is resolved against the current folder once, here, and the later paths are
  // built on the result.
  m_root = fs::absolute(m_options.root, error).lexically_normal();
  // "/opt/qv/" has an empty last part and becomes "/opt/qv". This comes before the silo is
  // derived, so both spellings of the folder give the same silo.
  if (!m_root.has_filename()) m_root = m_root.parent_path();  // no trailing separator
  m_bin = m_root / "bin";
  m_silo = InstallationSilo(m_root);
}

// WriteHostManifest needs an id in every case and gets the default here, while WriteRegistry
// stores an id just when the options name one.
std::string CInstallation::ExtensionId() const {
  return m_options.extensionId.empty() ? DEFAULT_EXTENSION_ID : m_options.extensionId;
}

qv::WString CInstallation::SiloRoot() const { return qv::WString(TEXT("Software\\Korvane\\Isolation\\")) + m_silo; }

qv::WString CInstallation::RegistryPath(const qv::WString& relative) const {
  return RegistryFolderPath(m_root, relative);
}

// Runs the stages in an order they depend on. The folders and the registry come first because the
// rest writes into them. The trust list comes last, since it lists files that must already be in
// place and takes in the modules added before. The first failure ends the run, and what was done
// up to then stays.
bool CInstallation::Make() {
  // Tested before anything is written: the silo's name is part of the registry path and of
  // isolate.ini.
  if (m_silo.empty()) {
    std::fprintf(stderr, "qvInstall: no silo for %s\n", m_root.string().c_str());
    return false;
  }
  if (!MakeFolders() || !CopyContent()) return false;
  for (const fs::path& module : m_options.modules) {
    if (!AddTrustedModule(module)) return false;
  }
  return WriteSilo() && WriteRegistry() && WriteHostManifest() && RunInstallSteps(*this) && WriteTrustList();
}

bool CInstallation::MakeFolders() {
  std::error_code error;
  // Folders that exist already are no error, so an installation can be repeated over an old one.
  for (const char* folder : {"bin", "bin/system", "registry", "data", "NativeMessagingHosts"}) {
    fs::create_directories(m_root / folder, error);
    if (error) {
      Complain("cannot make", m_root / folder, error);
      return false;
    }
  }
  // Per-user data: only its user may enter it.
  if (!SetAccess(m_root / "data", Access::Private)) {
    std::fprintf(stderr, "qvInstall: cannot restrict %s\n", (m_root / "data").string().c_str());
    return false;
  }
  // The registry of this installation, for this process from here on.
  return UseInstallationRegistry(m_root);
}

// Copies to a temporary name in the target's own folder and then renames, so the target name does
// not show a half-written file. For "bin/a.dll" the temporary is "bin/.a.dll.new"; being in the
// same folder keeps the rename on one volume.
bool CInstallation::CopyIn(const fs::path& from, const fs::path& relative) const {
  const fs::path target = m_root / relative;
  std::error_code error;
  if (fs::equivalent(from, target, error)) return true;  // installing over itself
  // A failure here is not tested separately: the copy into the missing folder then fails and is
  // reported.
  fs::create_directories(target.parent_path(), error);
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".new");
  // Overwriting also replaces a temporary left by an interrupted run.
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(temporary, target, error);
  if (error) {
    Complain("cannot copy", from, error);
    // Comes after the message, because remove reuses the error variable.
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

// Writes through a temporary and a rename as CopyIn does, but does not make the parent folder:
// that must exist already, which MakeFolders sees to for the callers here.
bool CInstallation::WriteIn(const fs::path& relative, const std::string& bytes) const {
  const fs::path target = m_root / relative;
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + ".new");
  {
    // The inner block closes the stream before the rename, which Windows would refuse for a file
    // still open this way.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing first brings a late write error, such as a full disk, into the stream's state
    // before it is tested.
    out.flush();
    if (!out) {
      std::fprintf(stderr, "qvInstall: cannot write %s\n", temporary.string().c_str());
      return false;
    }
  }
  std::error_code error;
  // Access is set on the temporary, so the file has its final rights from the moment it appears
  // under its real name.
  if (!SetAccess(temporary, Access::Shared)) error = std::make_error_code(std::errc::permission_denied);
  if (!error) fs::rename(temporary, target, error);
  if (error) {
    Complain("cannot write", target, error);
    return false;
  }
  return true;
}

bool CInstallation::CopyContent() {
  const fs::path list = m_source / CONTENT_LIST_NAME;
  std::string text;
  if (!ReadText(list, text)) {
    std::fprintf(stderr, "qvInstall: no content list %s\n", list.string().c_str());
    return false;
  }
  std::vector<std::string> lines = Lines(text);
  for (const std::string& line : lines) {
    // Checked line by line before each copy; files of earlier lines are already in place when a
    // bad line stops the run.
    if (!IsPlainRelative(line)) {
      std::fprintf(stderr, "qvInstall: %s names %s outside its folder\n", list.string().c_str(), line.c_str());
      return false;
    }
    if (!CopyIn(m_source / line, fs::path("bin") / line)) return false;
  }
  // The list goes along, so that the installation can make further installations itself.
  return CopyIn(list, fs::path("bin") / CONTENT_LIST_NAME);
}

// Copies an additional module into bin under its bare file name and notes its digest for the trust
// list. Calls have to come before WriteTrustList, which reads m_extraTrust once.
bool CInstallation::AddTrustedModule(const fs::path& module) {
  std::string digest;
  if (!Sha256Hex(module, digest)) {
    std::fprintf(stderr, "qvInstall: cannot read the module %s\n", module.string().c_str());
    return false;
  }
  if (!CopyIn(module, fs::path("bin") / module.filename())) return false;
  m_extraTrust.push_back(digest + "  " + module.filename().string());
  return true;
}

// Merges the build's list with the entries of the added modules. The source list is read
// completely before the new one is written, so this also works when the installation is its own
// source.
bool CInstallation::WriteTrustList() {
  std::string text;
  if (!ReadText(m_source / "trust.lst", text)) {
    std::fprintf(stderr, "qvInstall: no trust list in %s\n", m_source.string().c_str());
    return false;
  }
  // One entry a file name: a module added here replaces the build's entry of the same name.
  // Only files that this installation holds are listed.
  std::map<std::string, std::string> entries;
  // An entry is a digest, two spaces and a file name. In "ab12  system/a.dll" the gap is at 4 and
  // the name starts at 6. Comment lines and lines without the gap are left out.
  auto add = [&](const std::string& line) {
    size_t gap = line.find("  ");
    if (line.empty() || line[0] == '#' || gap == std::string::npos) return;
    const std::string name = line.substr(gap + 2);
    std::error_code error;
    if (IsPlainRelative(name) && fs::is_regular_file(m_bin / name, error)) entries[name] = line;
  };
  for (const std::string& line : Lines(text)) add(line);
  // Must follow the build's lines, since the later entry for a name wins.
  for (const std::string& line : m_extraTrust) add(line);
  std::string out;
  // The map is ordered by file name, so the same entries give the same file in each run.
  for (const auto& entry : entries) out += entry.second + "\n";
  return WriteIn("bin/trust.lst", out);
}

bool CInstallation::WriteSilo() {
  std::string silo(m_silo.begin(), m_silo.end());
  // The same name ends the path from SiloRoot, so this file and the registry values point to one
  // silo.
  return WriteIn("bin/isolate.ini", "[isolation]\r\nsilo=" + silo + "\r\n");
}

bool CInstallation::SetSiloString(const qv::WString& subKey, const qv::WString& name, const qv::WString& value) const {
  // The size is in bytes and includes the terminator, as REG_SZ expects: with a two-byte WCHAR
  // "abc" takes (3 + 1) * 2 = 8.
  return SetSiloValue(subKey, name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

bool CInstallation::SetSiloValue(const qv::WString& subKey, const qv::WString& name, DWORD type, const void* data,
                                 DWORD size) const {
  // An empty subKey means the silo's root key itself.
  qv::WString path = SiloRoot();
  if (!subKey.empty()) path += TEXT("\\") + subKey;
  HKEY key = nullptr;
  // Makes the key if it is missing. KEY_WOW64_32KEY selects the 32-bit registry view whatever the
  // bitness of this program, so readers have to use the same view.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                                   nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    // The status is kept across RegCloseKey, so the key is closed whether or not the value was
    // written.
    status = RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) {
    std::string narrow(name.begin(), name.end());
    std::fprintf(stderr, "qvInstall: cannot write the registry value %s: %ld\n", narrow.c_str(),
                 static_cast<long>(status));
    return false;
  }
  return true;
}

bool CInstallation::WriteRegistry() {
  // The install folder of the qv library, the product and the browser module are one folder here.
  for (const WCHAR* name : {TEXT("QVROOTX64"), TEXT("INSTALLDIR64"), TEXT("CHROMEDIR")}) {
    if (!SetSiloString(TEXT("Quillon\\PathExpansionMap"), name, RegistryPath(TEXT("bin")))) return false;
  }
  if (!m_options.extensionId.empty()) {
    qv::WString id(m_options.extensionId.begin(), m_options.extensionId.end());
    if (!SetSiloString(TEXT("Browser Framework\\Chrome"), TEXT("EXTENSIONID"), id)) return false;
  }
  // The search engines whose result pages change by in-page navigation, which the extension's
  // content script does not report; the browser model tests them in this order, the first two
  // with the marker "#", the third with "search?".
  const struct {
    const WCHAR* name;
    const WCHAR* fragment;
  } searchHosts[] = {{TEXT("SearchResultHost1"), TEXT("www.google.")},
                     {TEXT("SearchResultHost2"), TEXT("search.yahoo.")},
                     {TEXT("SearchResultHost3"), TEXT("www.bing.com")}};
  for (const auto& host : searchHosts) {
    if (!SetSiloString(TEXT("Browser Framework\\Chrome"), host.name, host.fragment)) return false;
  }
  return true;
}

bool CInstallation::WriteHostManifest() {
  Json::Value manifest(Json::objectValue);
  manifest["name"] = HOST_NAME;
  manifest["description"] = "Connects the password manager's browser extension to its browser integration";
  // The browser starts the program at this path, so it is the installed copy under the absolute
  // root and not the one in the source folder.
  manifest["path"] = (m_bin / ProgramFileName("qvNativeHost")).string();
  manifest["type"] = "stdio";
  // The browser lets just the listed extensions connect to the host, and it wants the origin in
  // this form with the closing slash.
  manifest["allowed_origins"].append("chrome-extension://" + ExtensionId() + "/");
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  const fs::path file = fs::path("NativeMessagingHosts") / (std::string(HOST_NAME) + ".json");
  // Registered after the file has been written, so the browser is not pointed to a manifest that
  // is missing.
  return WriteIn(file, Json::writeString(writer, manifest) + "\n") && RegisterHostManifest(HOST_NAME, m_root / file);
}

// Returns true in each case, which lets the call stand as the initialiser of a static variable.
bool AddInstallStep(const char* name, int order, PFN_InstallStep step) {
  Steps().push_back(CStep{name, order, step});
  return true;
}

bool RunInstallSteps(CInstallation& installation) {
  // Works on a copy, so the registered list keeps its order, and a step that registers another
  // does not disturb this loop.
  std::vector<CStep> steps = Steps();
  // The sort is stable: steps with orders 20, 10, 10 run as the first 10, the second 10 and then
  // 20.
  std::stable_sort(steps.begin(), steps.end(), [](const CStep& a, const CStep& b) { return a.order < b.order; });
  for (const CStep& step : steps) {
    if (!step.step(installation)) {
      std::fprintf(stderr, "qvInstall: the step %s failed\n", step.name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace qvinstall
