// The companion services of the product that run in processes of their own, as their clients and
// their stand-ins both see them: channel names, command ids and the keys of each request.
#pragma once

#include <windows.h>

namespace qv {

// The statistics server.
inline constexpr WCHAR STATS_SERVER_CHANNEL[] = TEXT("g_zrKorDSCommandChannel");
// {03DE1BB2-25B0-431E-B60E-BB8EE7FA6071}: one counter write; no answer.
inline constexpr GUID CMDID_STATSSERVER_WRITEREQUEST = {
    0x03DE1BB2, 0x25B0, 0x431E, {0xB6, 0x0E, 0xBB, 0x8E, 0xE7, 0xFA, 0x60, 0x71}};
enum StatsWriteKey : uint64_t {
  STATS_WRITE_SOURCE = 1,  // string object
  STATS_WRITE_KEY = 2,     // string object
  STATS_WRITE_DATE = 3,    // DWORD YYYYMMDD
  STATS_WRITE_ACTION = 4,  // DWORD 0 or 1
  STATS_WRITE_VALUE = 5,   // DWORD
};
// {B3A1E0C7-6F24-4D9B-8C15-27E4D9A0F36B}: one event of the usage-statistics component.
inline constexpr GUID CMDID_STATSSERVER_USAGEEVENT = {
    0xB3A1E0C7, 0x6F24, 0x4D9B, {0x8C, 0x15, 0x27, 0xE4, 0xD9, 0xA0, 0xF3, 0x6B}};
enum UsageEventKey : uint64_t {
  USAGE_EVENT_ID = 0,      // DWORD
  USAGE_EVENT_SUBID = 1,   // DWORD
  USAGE_EVENT_FLAG1 = 2,   // bool
  USAGE_EVENT_FLAG2 = 3,   // bool
  USAGE_EVENT_COUNT = 4,   // DWORD, at most USAGE_EVENT_MAX_PAIRS
  USAGE_EVENT_NAME = 100,  // + i: wide string
  USAGE_EVENT_VALUE = 200, // + i: wide string
};
inline constexpr uint32_t USAGE_EVENT_MAX_PAIRS = 64;

// The main user interface: "%d" is the session id in decimal.
inline constexpr WCHAR MAIN_UI_WINDOW_CLASS[] = TEXT("{FB1AA586-F105-4FDA-8BEF-D862FBD2125D}");
inline constexpr WCHAR MAIN_UI_READY_MUTEX_FORMAT[] = TEXT("UI.IPC.Ready.{93102221-81C0-4c5c-8682-5BE4E92D8A1A}%d");
inline constexpr WCHAR MAIN_UI_CHANNEL_FORMAT[] = TEXT("{436E95FE-192E-469f-8F34-5038FBA89BF4}%d");
// {7558CD7E-89F0-4C84-BCDA-ED9713E0DF91}: every command; key 0 the command (GUID), key 2 its
// companion id for two commands.
inline constexpr GUID CMDID_MAIN_UI_COMMAND = {
    0x7558CD7E, 0x89F0, 0x4C84, {0xBC, 0xDA, 0xED, 0x97, 0x13, 0xE0, 0xDF, 0x91}};

// The enterprise-policy service.
inline constexpr WCHAR POLICY_WHITELIST_CHANNEL[] = TEXT("_ChromeEnterprisePolicyWhiteList");
// {56B2832B-E13F-40A1-A724-FB31630C9432}: DWORD key 0 = 2 allows the new extension.
inline constexpr GUID CMDID_POLICY_WHITELIST = {
    0x56B2832B, 0xE13F, 0x40A1, {0xA7, 0x24, 0xFB, 0x31, 0x63, 0x0C, 0x94, 0x32}};

// The profile server: "%lu" is the session id in decimal.
inline constexpr WCHAR PROFILE_SERVER_CHANNEL_FORMAT[] = TEXT("ZR_PS_{55DBA8A2-CF13-4600-8FC8-C7B989ABF841}_%lu");
// {7D312B79-46A9-4E53-84EA-42B8A8CF1EB4}: bool keys 0 and 1; the answer an index collection of
// profiles, each a key/value collection with the type at DWORD key 10000.
inline constexpr GUID CMDID_PROFILESERVER_GETPROFILEINFO = {
    0x7D312B79, 0x46A9, 0x4E53, {0x84, 0xEA, 0x42, 0xB8, 0xA8, 0xCF, 0x1E, 0xB4}};
inline constexpr uint64_t PROFILE_TYPE_KEY = 10000;

}  // namespace qv
