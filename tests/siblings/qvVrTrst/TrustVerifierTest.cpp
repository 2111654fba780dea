// The code-signature verifier: trust lists of the tests' own, beside a copy of the library.
#include <string>

#include "TrustTestSupport.h"

namespace {

using namespace trusttest;

// One verifier object lives through the whole test while the files around it change, so the
// answers come out right only if each call looks at the list and the module as they are then.
TEST_F(TrustVerifierTest, TrustsListedFilesOnly) {
  std::string plugin = AddModule("qvPlugin.so", "plugin code");
  std::string other = AddModule("qvOther.so", "other code");
  // The "#" line has to be skipped as a comment; counted as a malformed entry, it would void the
  // list.
  WriteList("# modules of this install\n" + Line("plugin code", "qvPlugin.so"));
  EXPECT_EQ(m_verifier->Ready(qv::TRUST_READY_QUERY), qv::TRUST_TRUSTED);
  EXPECT_EQ(Verify(plugin), qv::TRUST_TRUSTED);

  EXPECT_EQ(Verify(other), qv::TRUST_NOT_TRUSTED);                               // not listed
  EXPECT_EQ(Verify(m_install.Path() + "/qvMissing.so"), qv::TRUST_NOT_TRUSTED);  // missing
  EXPECT_EQ(Verify(m_install.Path()), qv::TRUST_NOT_TRUSTED);                    // a folder
  EXPECT_EQ(m_verifier->VerifyFile(nullptr, qv::TRUST_CHECK_MODULE), qv::TRUST_NOT_TRUSTED);
  EXPECT_EQ(m_verifier->VerifyFile(Wide(plugin).c_str(), 2), qv::TRUST_NOT_TRUSTED);  // unknown check

  // Path, name and length (11 bytes) stay the same and only the last letter's case differs, so the
  // digest alone can tell this file from the listed one.
  WriteBytes(plugin, "plugin codE");  // tampered
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
}

TEST_F(TrustVerifierTest, ADigestCountsUnderItsOwnNameUnlessTheOptionIsOff) {
  std::string renamed = AddModule("qvRenamed.so", "plugin code");
  WriteList(Line("plugin code", "qvPlugin.so"));
  EXPECT_EQ(Verify(renamed), qv::TRUST_NOT_TRUSTED);
  // The option is set through m_object and must govern m_verifier, which SetUp queried from it.
  // Setting it back below shows that the trusted answer in between does not stick.
  EXPECT_EQ(m_object->SetOption(false), Result::Ok);
  EXPECT_EQ(Verify(renamed), qv::TRUST_TRUSTED);
  EXPECT_EQ(m_object->SetOption(true), Result::Ok);
  EXPECT_EQ(Verify(renamed), qv::TRUST_NOT_TRUSTED);
}

TEST_F(TrustVerifierTest, AMalformedListTrustsNothing) {
  std::string plugin = AddModule("qvPlugin.so", "plugin code");
  const std::string good = Line("plugin code", "qvPlugin.so");
  struct Case {
    const char* what;
    std::string text;
  };
  // The first text still holds a good line for the plugin, so one bad line must void the whole
  // list. The other two carry the right digest and fail on the separator, which is two spaces in
  // Line, or on the name.
  const Case cases[] = {
      {"bad digest", "12345  qvPlugin.so\n" + good},
      {"one space", Sha256Hex("plugin code") + " qvPlugin.so\n"},
      {"name with a folder", Sha256Hex("plugin code") + "  ../qvPlugin.so\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteList(c.text);
    EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);
  }
  // The same module passes with a well-formed list, which pins the refusals above on their texts.
  WriteList(good);
  ASSERT_EQ(Verify(plugin), qv::TRUST_TRUSTED);
  std::filesystem::remove(ListPath());
  EXPECT_EQ(Verify(plugin), qv::TRUST_NOT_TRUSTED);  // no list at all
}

TEST_F(TrustVerifierTest, AddressesAreCheckedThroughTheirModuleFile) {
  CObjectPtr<qv::IAddressTrustVerifier> addresses;
  ASSERT_EQ(m_library->Create(qv::CLSID_AddressTrustVerifier, qv::IID_IAddressTrustVerifier, addresses), Result::Ok);
  EXPECT_EQ(addresses->Ready(qv::TRUST_READY_QUERY), qv::TRUST_TRUSTED);
  EXPECT_EQ(addresses->Ready(2), 0u);

  void* inVerifier = m_library->CodeAddress();
  // The address lies in the loaded copy, so the list must name that copy's file with the digest of
  // its bytes on disk.
  WriteList(Line(ReadBytes(m_verifierPath), m_verifierName));
  EXPECT_EQ(addresses->VerifyAddress(inVerifier, qv::TRUST_CHECK_MODULE), qv::TRUST_TRUSTED);
  // The test program is in no list; no module holds null.
  EXPECT_EQ(addresses->VerifyAddress(reinterpret_cast<void*>(&ReadBytes), qv::TRUST_CHECK_MODULE),
            qv::TRUST_NOT_TRUSTED);
  EXPECT_EQ(addresses->VerifyAddress(nullptr, qv::TRUST_CHECK_MODULE), qv::TRUST_NOT_TRUSTED);
  WriteList(Line("something else", m_verifierName));
  EXPECT_EQ(addresses->VerifyAddress(inVerifier, qv::TRUST_CHECK_MODULE), qv::TRUST_NOT_TRUSTED);
}

TEST_F(TrustVerifierTest, ObjectsAnswerTheirInterfacesAndAreCounted) {
  CObjectPtr<qv::ITrustObject> primary;
  EXPECT_EQ(primary.QueryFrom(m_verifier, qv::PRIMARY_INTERFACE_ID), Result::Ok);
  EXPECT_EQ(primary.Get(), m_object.Get());
  CObjectPtr<qv::IAddressTrustVerifier> none;
  EXPECT_EQ(none.QueryFrom(m_object, qv::IID_IAddressTrustVerifier), Result::NoInterface);
  qv::IObject* factory = nullptr;
  EXPECT_EQ(m_library->GetFactory(qv::IID_ITrustVerifier, &factory), Result::InvalidArgument);
  // primary, m_verifier and m_object share one object, so this counts objects, not references; it
  // drops to 0 once all three have let go.
  EXPECT_EQ(m_library->GetObjectCount(), 1u);
  primary.Release();
  m_verifier.Release();
  m_object.Release();
  EXPECT_EQ(m_library->GetObjectCount(), 0u);
}

// The build's own trust list covers the modules it built, beside them in the bin folder.
TEST(BuiltTrustList, CoversTheBuiltSiblings) {
  qvtest::CSiblingLibrary library(QVVRTRST_PATH);
  ASSERT_TRUE(library.IsLoaded()) << GetLastError();
  CObjectPtr<qv::ITrustVerifier> verifier;
  ASSERT_EQ(library.Create(qv::CLSID_TrustObject, qv::IID_ITrustVerifier, verifier), Result::Ok);
  for (const char* module : {QVSET_PATH, QVVRTRST_PATH}) {
    SCOPED_TRACE(module);
    // QVSET_PATH and QVVRTRST_PATH may be bare file names, which BuiltModule puts behind the test
    // program's folder; a path with a slash passes unchanged.
    qv::WString path = Wide(BuiltModule(module));
    EXPECT_EQ(verifier->VerifyFile(path.c_str(), qv::TRUST_CHECK_MODULE), qv::TRUST_TRUSTED);
  }
}

}  // namespace
