// _com_error: the HRESULT, its interface code and the texts of the common codes.
#include <comdef.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ComError, GivesTextsForCommonAndUnknownCodes) {
  EXPECT_EQ(_com_error(E_INVALIDARG).Error(), E_INVALIDARG);
  EXPECT_EQ(std::basic_string<WCHAR>(_com_error(E_FAIL).ErrorMessage()), TEXT("Unspecified error"));
  EXPECT_EQ(std::basic_string<WCHAR>(_com_error(static_cast<HRESULT>(0x8123ABCD)).ErrorMessage()),
            TEXT("Unknown error 0x8123ABCD"));
  EXPECT_EQ(_com_error(static_cast<HRESULT>(0x80040205)).WCode(), 5);
  try {
    _com_issue_error(E_NOTIMPL);
  } catch (const _com_error& e) {
    EXPECT_EQ(std::basic_string<WCHAR>(e.ErrorMessage()), TEXT("Not implemented"));
  }
}

}  // namespace
