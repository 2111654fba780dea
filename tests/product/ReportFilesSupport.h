// Error reports filed as report files in the bucket folder of "C:\reports", for a fixture on a
// private installation; the test program is trusted by the installation's verifier so that it
// counts as the product's own (its target also needs qv_embed_own_resources and tomcrypt).
#pragma once

#include <tomcrypt.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ProductTestSupport.h"

namespace producttest {

template <class Fixture>
class CWithReportFiles : public Fixture {
 protected:
  void FileReports() {
    HKEY client = this->CreateKey(SiloRoot() + TEXT("\\Quillon\\Debug\\ErrorClient"));
    DWORD on = 1;
    ASSERT_EQ(RegSetValueExW(client, TEXT("LogLogicalFailures"), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                             sizeof(on)),
              ERROR_SUCCESS);
    this->SetString(client, TEXT("Directory"), this->m_driveC + TEXT("\\reports"));
    RegCloseKey(client);
    std::filesystem::create_directories(this->m_root + "/reports");
    const std::filesystem::path self = ThisProgram();
    ASSERT_FALSE(self.empty());
    std::ifstream program(self, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(program)), std::istreambuf_iterator<char>());
    hash_state state;
    sha256_init(&state);
    sha256_process(&state, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    unsigned char digest[32];
    sha256_done(&state, digest);
    std::string line;
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : digest) line += {hex[b >> 4], hex[b & 15]};
    line += "  " + self.filename().string() + "\n";
    std::ofstream(this->InstallFile("trust.lst"), std::ios::app) << line;
  }
  size_t ReportFiles() const {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(this->m_root + "/reports", ignored))
      if (entry.path().extension() == ".dat") ++count;
    return count;
  }
};

}  // namespace producttest
