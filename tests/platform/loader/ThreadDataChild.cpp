// Child of the thread-data test: "FOLDER N" loads FOLDER/ThreadData0.so to ThreadData<N-1>.so,
// each a module of its own, touches each one's thread-local data on this thread, keeps them all
// loaded and ends normally; 1 when a module does not load or answer.
#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    const std::string path = std::string(argv[1]) + "/ThreadData" + std::to_string(i) + ".so";
    HMODULE module = LoadLibraryExW(std::basic_string<WCHAR>(path.begin(), path.end()).c_str(), nullptr, 0);
    auto touch = module != nullptr ? reinterpret_cast<int (*)()>(GetProcAddress(module, "QvThreadDataTouch")) : nullptr;
    if (touch == nullptr || touch() != 1) return 1;
  }
  return 0;
}
