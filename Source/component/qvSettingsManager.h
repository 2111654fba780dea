// The product's settings library: the settings manager, its key objects, value enumeration and
// the copier of key trees. Implemented by the sibling module "qvSet.dll".
//
// Every operation returns a 32-bit code: not negative is success (Ok), and the library's own
// failures are the SettingsResult codes below. Text sizes are counted in characters and include
// the terminating null; binary sizes are counted in bytes. A buffer that is too small (or null)
// gives BufferTooSmall with the size needed written back.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "qvObject.h"
#include "qvStringObject.h"

namespace qv {

// {4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}: the product's settings.
inline constexpr GUID CLSID_SettingsManager = {
    0x4F3E0BE1, 0x5FE1, 0x4C22, {0x85, 0x9B, 0xA6, 0xFB, 0x75, 0x86, 0xB8, 0x28}};
// {A91C8C44-02B9-4B02-97B6-6196893C6F2B}: a settings manager over one store file (OpenStoreFile).
inline constexpr GUID CLSID_SettingsStoreFile = {
    0xA91C8C44, 0x02B9, 0x4B02, {0x97, 0xB6, 0x61, 0x96, 0x89, 0x3C, 0x6F, 0x2B}};
// {35B3930B-1DB9-460B-8B63-37369261267C}: copies a key tree between two managers.
inline constexpr GUID CLSID_SettingsCopier = {
    0x35B3930B, 0x1DB9, 0x460B, {0x8B, 0x63, 0x37, 0x36, 0x92, 0x61, 0x26, 0x7C}};

// {B0A55002-DA4A-473B-AEBB-09795F618EDF}
inline constexpr GUID IID_ISettingsManager = {
    0xB0A55002, 0xDA4A, 0x473B, {0xAE, 0xBB, 0x09, 0x79, 0x5F, 0x61, 0x8E, 0xDF}};
// {B87FD427-161B-4204-B44E-D649F6BA88AA}: the kit's settings helper asks the manager for this id;
// it is answered with the same ISettingsManager face.
inline constexpr GUID IID_ISettingsManagerEx = {
    0xB87FD427, 0x161B, 0x4204, {0xB4, 0x4E, 0xD6, 0x49, 0xF6, 0xBA, 0x88, 0xAA}};
// {CFFED582-DAF9-4CD3-A4A0-4B3A6B1A3032}
inline constexpr GUID IID_ISettingsCopier = {
    0xCFFED582, 0xDAF9, 0x4CD3, {0xA4, 0xA0, 0x4B, 0x3A, 0x6B, 0x1A, 0x30, 0x32}};
// {6A0E2B51-4C17-4E5B-9D0A-3F1C27B84E61}
inline constexpr GUID IID_ISettingsKey = {0x6A0E2B51, 0x4C17, 0x4E5B, {0x9D, 0x0A, 0x3F, 0x1C, 0x27, 0xB8, 0x4E, 0x61}};
// {0C5F9A3D-7E28-4B91-A6D4-52E8B1F07C33}
inline constexpr GUID IID_ISettingsValueEnum = {
    0x0C5F9A3D, 0x7E28, 0x4B91, {0xA6, 0xD4, 0x52, 0xE8, 0xB1, 0xF0, 0x7C, 0x33}};

// {AAB487C2-7199-4D92-B6DC-C57A4454FADB}: the manager's read face, ISettingsReader.
inline constexpr GUID IID_ISettingsReader = {
    0xAAB487C2, 0x7199, 0x4D92, {0xB6, 0xDC, 0xC5, 0x7A, 0x44, 0x54, 0xFA, 0xDB}};
// {75FC3B98-0BFB-45EA-A1CF-6E6BE1444F20}: the read face of a key, ISettingsReadKey.
inline constexpr GUID IID_ISettingsReadKey = {
    0x75FC3B98, 0x0BFB, 0x45EA, {0xA1, 0xCF, 0x6E, 0x6B, 0xE1, 0x44, 0x4F, 0x20}};
// {39AC6042-D137-4AA1-90BC-DC8AF1AEF700}: the page-analysis configuration, kept in the product's
// store below a root key of its own.
inline constexpr GUID CLSID_PageAnalysisSettings = {
    0x39AC6042, 0xD137, 0x4AA1, {0x90, 0xBC, 0xDC, 0x8A, 0xF1, 0xAE, 0xF7, 0x00}};
// {601603C2-E857-4A3E-93E3-5601A280284A}
inline constexpr GUID IID_IPageAnalysisSettings = {
    0x601603C2, 0xE857, 0x4A3E, {0x93, 0xE3, 0x56, 0x01, 0xA2, 0x80, 0x28, 0x4A}};

// Failure codes of the settings library (qv::ResultToHResult maps them).
namespace SettingsResult {
inline constexpr Result NotFound = static_cast<Result>(0x80000100u);         // key or value absent
inline constexpr Result BufferTooSmall = static_cast<Result>(0x80000200u);   // size needed written back
inline constexpr Result TypeMismatch = static_cast<Result>(0x80000201u);     // value of another type
inline constexpr Result InternalError = static_cast<Result>(0x80000202u);    // the store failed
inline constexpr Result NotOpen = static_cast<Result>(0x80000203u);          // store file not opened yet
inline constexpr Result VersionMismatch = static_cast<Result>(0x80000204u);  // store of a newer format
inline constexpr Result DiskFull = static_cast<Result>(0x8000020Cu);
inline constexpr Result Busy = static_cast<Result>(0x8000020Du);     // another process holds the store
inline constexpr Result Corrupt = static_cast<Result>(0x8000020Fu);  // not a settings store
}  // namespace SettingsResult

// Types reported by value enumeration.
enum SettingsValueType : uint32_t {
  SETTINGS_TYPE_STRING = 0,
  SETTINGS_TYPE_DWORD = 1,
  SETTINGS_TYPE_BINARY = 2,
};

// Modes of ISettingsManager::OpenStoreFile.
enum SettingsStoreMode : uint32_t {
  SETTINGS_STORE_WORKING_COPY = 4,  // a new private store: an existing file there is replaced
  SETTINGS_STORE_READ = 8,          // an existing store, read only
};

// The values of one key, as they were when the enumerator was made.
class ISettingsValueEnum : public IObject {
 public:
  virtual Result GetCount(int32_t* count) = 0;
  // The name (buffer may be null) and type of the value at `index`; NotFound past the end.
  virtual Result GetItem(uint32_t index, WCHAR* name, size_t* characters, uint32_t* type) = 0;

 protected:
  ~ISettingsValueEnum() = default;
};

// A key. Writes are kept in the key object and reach the store only with
// ISettingsManager::CommitKey; reads see the key's own uncommitted writes first.
class ISettingsKey : public IObject {
 public:
  // Subkeys are listed when GetSubkeyCount is called; EnumSubkey indexes that list (taking it
  // first when GetSubkeyCount was not called).
  virtual Result GetSubkeyCount(uint32_t* count) = 0;
  virtual Result EnumSubkey(uint32_t index, WCHAR* name, size_t* characters) = 0;
  // An absent value gives NotFound and leaves *value as it was.
  virtual Result GetDWORD(const WCHAR* valueName, uint32_t* value) = 0;
  virtual Result SetDWORD(const WCHAR* valueName, uint32_t value) = 0;
  virtual Result GetString(const WCHAR* valueName, WCHAR* buffer, size_t* characters) = 0;
  virtual Result SetString(const WCHAR* valueName, const WCHAR* text) = 0;
  virtual Result EnumValues(ISettingsValueEnum** out) = 0;
  virtual Result GetBinary(const WCHAR* valueName, BYTE* buffer, size_t* bytes) = 0;
  virtual Result SetBinary(const WCHAR* valueName, const BYTE* data, size_t bytes) = 0;

 protected:
  ~ISettingsKey() = default;
};

// Keys are named by backslash-separated paths ("Dynamic\QEL\Settings"), compared without regard
// to the case of ASCII letters. The empty path is the root key.
class ISettingsManager : public IObject {
 public:
  // The key whether or not it exists; a new key is stored by its first commit.
  virtual Result CreateKey(const WCHAR* keyPath, ISettingsKey** out) = 0;
  // An existing key; NotFound when there is none.
  virtual Result OpenKey(const WCHAR* keyPath, ISettingsKey** out) = 0;
  // Existing keys that refuse writes (AccessDenied).
  virtual Result OpenKeyForRead(const WCHAR* keyPath, ISettingsKey** out) = 0;
  virtual Result OpenKeyForEnum(const WCHAR* keyPath, ISettingsKey** out) = 0;
  // Writes the key's changes (and the key itself when it is new) in one transaction, into the
  // store the key came from.
  virtual Result CommitKey(ISettingsKey* key) = 0;
  // Store-file managers only: binds the manager to a file, before any key is opened.
  virtual Result OpenStoreFile(const WCHAR* filePath, uint32_t mode, uint32_t reserved) = 0;

  Result OpenFile(const WCHAR* filePath, uint32_t mode, uint32_t reserved) {
    return OpenStoreFile(filePath, mode, reserved);
  }

 protected:
  ~ISettingsManager() = default;
};

// A key's read face: the same key, answered by every key object for IID_ISettingsReadKey.
class ISettingsReadKey : public IObject {
 public:
  virtual Result GetDWORD(const WCHAR* valueName, uint32_t* value) = 0;
  // The string value as a new string object; NotFound when absent, TypeMismatch for another type.
  virtual Result GetString(const WCHAR* valueName, IString** out) = 0;

 protected:
  ~ISettingsReadKey() = default;
};

// The manager's read face.
class ISettingsReader : public IObject {
 public:
  // An existing key (its ISettingsReadKey); NotFound when there is none.
  virtual Result OpenKey(const WCHAR* keyPath, ISettingsReadKey** out) = 0;

 protected:
  ~ISettingsReader() = default;
};

// The page-analysis configuration: keys below its own root in the product's store.
class IPageAnalysisSettings : public IObject {
 public:
  // The key whether or not it exists, as ISettingsManager::CreateKey; commits go through CommitKey.
  virtual Result CreateKey(const WCHAR* keyPath, ISettingsKey** out) = 0;
  virtual Result CommitKey(ISettingsKey* key) = 0;

 protected:
  ~IPageAnalysisSettings() = default;
};

class ISettingsCopier : public IObject {
 public:
  // Copies the source key with everything below it into the destination key (created when
  // missing), in one transaction. With `overwrite` false, values already in the destination stay.
  virtual Result CopyKey(ISettingsManager* source, const WCHAR* sourceKey, ISettingsManager* destination,
                         const WCHAR* destinationKey, bool overwrite) = 0;

 protected:
  ~ISettingsCopier() = default;
};

}  // namespace qv
