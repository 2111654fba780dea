// Shared helpers of the loader tests: drive T: is the folder of the test modules.
#pragma once

#include <windows.h>
#include <qvplatform/exports.h>

#include <string>

inline void MapTestDrive() { qvp::SetDriveFolder('T', QV_TEST_MODULES); }

inline std::basic_string<WCHAR> Wide(const std::string& s) { return std::basic_string<WCHAR>(s.begin(), s.end()); }
inline std::string Narrow(const std::basic_string<WCHAR>& s) { return std::string(s.begin(), s.end()); }

inline std::string TestModulePath(const char* file) { return std::string(QV_TEST_MODULES) + "/" + file; }
