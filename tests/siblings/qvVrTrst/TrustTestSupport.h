// What the verifier tests share: a private install folder with a copy of the verifier, module
// files, and the trust list the test writes.
#pragma once

#include <tomcrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "SiblingLibrary.h"
#include "qvTrustVerifier.h"
#include "qvWString.h"

namespace trusttest {

using qv::CObjectPtr;
using qv::Result;

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string Sha256Hex(const std::string& bytes) {
  hash_state state;
  sha256_init(&state);
  sha256_process(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  unsigned char digest[32];
  sha256_done(&state, digest);
  std::ostringstream text;
  for (unsigned char b : digest) text << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 0xF];
  return text.str();
}

inline qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }

// A built module: its path here, or its file name beside the test program (Windows).
inline std::string BuiltModule(const std::string& built) {
  if (built.find_first_of("/\\") != std::string::npos) return built;
  qv::WString folder = qvtest::CSiblingLibrary::ProgramFolder();
  return std::string(folder.begin(), folder.end()) + built;
}

// Lets a copy of a built module, loaded from another folder, find the libraries it links.
void LetCopiesFindTheirLibraries();

class TrustVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_install.Path().empty());
    // The copy keeps the built file's name and kind.
    std::string built = BuiltModule(QVVRTRST_PATH);
    m_verifierName = built.substr(built.find_last_of("/\\") + 1);
    m_verifierPath = m_install.Path() + "/" + m_verifierName;
    WriteBytes(m_verifierPath, ReadBytes(built));
    LetCopiesFindTheirLibraries();
    m_library = std::make_unique<qvtest::CSiblingLibrary>(m_verifierPath);
    ASSERT_TRUE(m_library->IsLoaded()) << GetLastError();
    ASSERT_EQ(m_library->Create(qv::CLSID_TrustObject, qv::IID_ITrustObject, m_object), Result::Ok);
    ASSERT_EQ(m_verifier.QueryFrom(m_object, qv::IID_ITrustVerifier), Result::Ok);
  }

  // A module file with these bytes in the install folder (`name` may name a folder of it).
  std::string AddModule(const std::string& name, const std::string& bytes) {
    std::string path = m_install.Path() + "/" + name;
    WriteBytes(path, bytes);
    return path;
  }
  // A folder of the install folder.
  std::string AddFolder(const std::string& name) {
    std::string path = m_install.Path() + "/" + name;
    EXPECT_TRUE(std::filesystem::create_directory(path));
    return path;
  }

  void WriteList(const std::string& text) { WriteBytes(ListPath(), text); }
  std::string ListPath() const { return m_install.Path() + "/trust.lst"; }

  static std::string Line(const std::string& bytes, const std::string& name) {
    return Sha256Hex(bytes) + "  " + name + "\n";
  }

  uint32_t Verify(const std::string& path) {
    qv::WString wide = Wide(path);
    return m_verifier->VerifyFile(wide.c_str(), qv::TRUST_CHECK_MODULE);
  }

  qvtest::CTempFolder m_install;
  std::string m_verifierName;
  std::string m_verifierPath;
  std::unique_ptr<qvtest::CSiblingLibrary> m_library;
  CObjectPtr<qv::ITrustObject> m_object;
  CObjectPtr<qv::ITrustVerifier> m_verifier;
};

}  // namespace trusttest
