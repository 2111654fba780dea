// Opening and creating files through the Windows path forms (mapping, names without regard to
// case) against the plain system calls on the same files.
#include <qvplatform/config.h>
#include <qvplatform/file.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Drive Q: on a private folder of 200 files.
class CBenchDrive {
 public:
  CBenchDrive() {
    char pattern[] = "/tmp/qvfilebenchXXXXXX";
    m_root = mkdtemp(pattern);
    qvp::SetDriveFolder('Q', m_root);
    std::filesystem::create_directory(m_root + "/Folder");
    for (int i = 0; i < 200; ++i) std::ofstream(m_root + "/Folder/file" + std::to_string(i) + ".dat") << "x";
    // An installation's folders last changed long ago, and a folder that changed just now is
    // listed anew on every lookup (see platform/file/FolderNames.h): let them settle first.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ~CBenchDrive() {
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
  }
  const std::string& Root() const { return m_root; }

 private:
  std::string m_root;
};

void OpenExisting(benchmark::State& state, LPCWSTR path) {
  CBenchDrive drive;
  for (auto _ : state) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) state.SkipWithError("CreateFileW failed");
    CloseHandle(file);
  }
}

// A name in another case is found in the kept listings of its folders.
void OpenExistingOtherCase(benchmark::State& state) {
  OpenExisting(state, TEXT("Q:\\FOLDER\\FILE100.DAT"));
  state.counters["goal"] = 2.0;
}

void OpenExistingPlain(benchmark::State& state) {
  CBenchDrive drive;
  std::string path = drive.Root() + "/Folder/file100.dat";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) state.SkipWithError("open failed");
    close(fd);
  }
}

void CreateNew(benchmark::State& state) {
  CBenchDrive drive;
  for (auto _ : state) {
    HANDLE file = CreateFileW(TEXT("Q:\\Folder\\new.dat"), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) state.SkipWithError("CreateFileW failed");
    CloseHandle(file);
    DeleteFileW(TEXT("Q:\\Folder\\new.dat"));
  }
  state.counters["goal"] = 1.5;  // the name checked against the folder's kept listing
}

void CreateNewPlain(benchmark::State& state) {
  CBenchDrive drive;
  std::string path = drive.Root() + "/Folder/new.dat";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) state.SkipWithError("open failed");
    close(fd);
    unlink(path.c_str());
  }
}

}  // namespace

BENCHMARK_CAPTURE(OpenExisting, exact, TEXT("Q:\\Folder\\file100.dat"))->Name("OpenExistingFile/ours");
BENCHMARK(OpenExistingPlain)->Name("OpenExistingFile/baseline");
BENCHMARK(OpenExistingOtherCase)->Name("OpenExistingFileOtherCase/ours");
// Against the open of the name in its own case: what another case costs on top.
BENCHMARK_CAPTURE(OpenExisting, exact, TEXT("Q:\\Folder\\file100.dat"))->Name("OpenExistingFileOtherCase/baseline");
BENCHMARK(CreateNew)->Name("CreateNewFileIn200/ours");
BENCHMARK(CreateNewPlain)->Name("CreateNewFileIn200/baseline");

BENCHMARK_MAIN();
