/*
 * Keeps one error report in a block file: a report record, an update record that can be replaced,
 * and embedded files as attachments. The store header names the report and the update by block
 * offset, while attachments are found by walking the blocks. Object records are serialised in
 * memory behind room for their header, then checksummed, scrambled and written; attachments stream
 * their file through CAttachmentWriter so that it need not fit in memory. Opening goes through
 * Load and OnRecord, which check each record and collect its kind before the header's offsets are
 * believed. The public calls take the lock, and the helpers below them rely on it being held.
 */
#include "qvKorErrorInstanceStore.h"

#include "qvExceptionInfo.h"
#include "qvFileStreamImpl.h"
#include "qvInstanceFactory.h"
#include "qvKeyValueCollection.h"
#include "qvLockGuard.h"
#include "qvMemory.h"
#include "qvMemoryStreamImpl.h"
#include "qvPersistable.h"
#include "qvStringObject.h"
#include "qvTrace.h"

#include <cstring>

namespace qv {

namespace {

constexpr HRESULT kCorrupt = static_cast<HRESULT>(0x80070570L);   // ERROR_FILE_CORRUPT
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490L);  // ERROR_NOT_FOUND
constexpr HRESULT kReadOnly = static_cast<HRESULT>(0x80071779L);  // ERROR_FILE_READ_ONLY
constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x800700DFL);  // ERROR_FILE_TOO_LARGE
constexpr uint32_t kCopyPiece = 65536;  // a multiple of the key length: pieces scramble as a whole
static_assert(kCopyPiece % CErrorClientOptions::kScrambleKeyLength == 0);
// Lengths and offsets in a record header are 32-bit, so a whole record, header included, has to
// stay within this.
constexpr uint64_t kMaxRecordLength = 0xFFFFFFFFull;

// Both checksums cover the first 36 bytes. The field that holds the result has to lie behind them,
// or storing it would change the value being compared later.
uint32_t StoreHeaderCrc(const ErrorStoreHeader& header) { return Crc32(&header, 36); }
uint32_t RecordHeaderCrc(const ErrorStoreRecordHeader& header) { return Crc32(&header, 36); }

// The string object stored under `key`.
bool GetStringItem(IKeyValueCollection* collection, uint64_t key, CObjectPtr<IString>& holder) {
  // False covers three cases alike: no such key, a null item, and an item that is not a string.
  CObjectPtr<IObject> item;
  if (!collection->GetObject(key, item.Receive()) || item.Get() == nullptr) return false;
  holder.QueryFrom(item.Get(), IID_IString);
  return holder.Get() != nullptr;
}

// Any failure to create the collection, a missing factory included, is reported as E_OUTOFMEMORY.
HRESULT NewIndexCollection(CObjectPtr<IIndexValueCollection>& out) {
  IInstanceFactory* factory = GetInstanceFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  Result result = factory->CreateInstance(IID_IIndexValueCollection, IID_IIndexValueCollection, out.ReceiveVoid());
  return Succeeded(result) && out.Get() != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Saves the object after `reserve` bytes of a memory stream that must end up exactly that long.
HRESULT SaveBehind(IObject* object, uint32_t reserve, CObjectPtr<CMemoryStreamImpl>& stream, uint64_t* savedSize) {
  CObjectPtr<IPersistable> persistable;
  if (!Succeeded(persistable.QueryFrom(object, IID_IPersistable)) || persistable.Get() == nullptr) return E_NOINTERFACE;
  uint64_t size = 0;
  if (!persistable->GetSizeMax(&size)) return E_FAIL;
  if (size == 0) return E_UNEXPECTED;
  // Subtracting on the right keeps the test from overflowing. With a reserve of 40 bytes, say, the
  // largest size accepted is 4294967255, and the sum then just fits 32 bits.
  if (size > kMaxRecordLength - reserve) return kTooLarge;
  stream.Attach(CMemoryStreamImpl::Create());
  // The stream gets its final size first and saving starts behind the reserve, so the caller can
  // fill in the header afterwards without moving the data.
  if (stream.Get() == nullptr || !stream->SetSize(size + reserve) || !stream->SetPosition(reserve))
    return E_OUTOFMEMORY;
  if (!persistable->Save(stream.Get())) return E_FAIL;
  uint64_t position = 0, length = 0;
  if (!stream->GetPosition(&position) || !stream->GetSize(&length)) return E_FAIL;
  // GetSizeMax may be an upper bound, but the record's length is taken from it. An object that
  // saves fewer or more bytes is refused, since the length and checksum would otherwise cover
  // bytes that are not its own.
  if (position != size + reserve || length != size + reserve) return E_UNEXPECTED;
  *savedSize = size;
  return S_OK;
}

}  // namespace

// Starts with the default key, so records can be scrambled even if no key is ever set.
CErrorInstanceStore::CErrorInstanceStore() { SetScrambleKey(nullptr); }

// Cleans up without taking the lock: no other thread may still be using the store when it is
// destroyed.
CErrorInstanceStore::~CErrorInstanceStore() {
  CloseUnlocked();
  FreeAttachments();
  m_path.Empty();
}

void CErrorInstanceStore::SetScrambleKey(const char* key) {
  // Copies exactly as many bytes as the member holds and does not stop at a terminator, so a
  // non-null key must be at least that long. Records written under another key will fail their
  // checksum, so set the key before opening.
  std::memcpy(m_scrambleKey, key ? key : CErrorClientOptions::kDefaultScrambleKey, sizeof(m_scrambleKey));
}

HRESULT CErrorInstanceStore::ScrambleRecord(void* data, uint64_t length) const {
  if (data == nullptr || length == 0) return E_INVALIDARG;
  uint8_t* bytes = static_cast<uint8_t*>(data);
  // XOR is its own inverse, so the same call scrambles and restores. The key restarts at its first
  // byte with each call; data handled in pieces therefore has to be cut at multiples of the key
  // length.
  for (uint64_t i = 0; i < length; ++i) bytes[i] ^= static_cast<uint8_t>(m_scrambleKey[i % sizeof(m_scrambleKey)]);
  return S_OK;
}

HRESULT CErrorInstanceStore::NotWritable(const WCHAR* operation) {
  QV_TRACE_WARNING(1, TEXT("%s on an error store that is not writable"), operation);
  return kReadOnly;
}

// The list owns its entries through raw pointers, so pointers handed out from it end here, on
// close as well as on destruction.
void CErrorInstanceStore::FreeAttachments() {
  for (ErrorStoreAttachment* attachment : m_attachments) delete attachment;
  m_attachments.clear();
}

// ---- open and close

HRESULT CErrorInstanceStore::Open(const ErrorStoreOpenParams& params) {
  const DWORD scramble = params.storeFlags & kStoreFlagScramble;
  // The check bit, moved down one place, must equal the scramble bit. If the two bits are 1 and 2,
  // the flags 0 and 3 pass, while 1 or 2 alone is refused as inconsistent.
  const DWORD scrambleCheck = (params.storeFlags & kStoreFlagScrambleCheck) >> 1;
  if (params.path == nullptr || scramble != scrambleCheck) {
    QV_TRACE_ERROR(2, TEXT("error store: invalid open parameters"));
    return E_INVALIDARG;
  }
  const DWORD disposition = params.creationDisposition;
  // TRUNCATE_EXISTING is the Windows disposition left out here; it is refused before any open file
  // is touched.
  if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS && disposition != OPEN_EXISTING &&
      disposition != OPEN_ALWAYS) {
    QV_TRACE_ERROR(3, TEXT("error store: creation disposition %u is not supported"), disposition);
    return E_INVALIDARG;
  }
  CExceptionInfo info;
  try {
    CLockGuard guard(GetLock());
    // An open store can be opened again: the previous file is closed first and its state dropped.
    // This happens after the parameter checks, so a call with bad parameters leaves the open file
    // alone.
    CloseUnlocked();
    DisableCrcChecks();  // the record headers carry their own checksums
    // Has to follow CloseUnlocked, which zeroes the flags, and precede the base class's open,
    // because OnRecord consults them to decide whether attachments are listed.
    m_storeFlags = params.storeFlags;
    if (!CDataStore::Open(params.path, params.desiredAccess, params.shareMode, params.securityAttributes, disposition,
                          params.flagsAndAttributes)) {
      // Taken before CloseUnlocked runs, so that the cleanup cannot replace the error that is
      // reported.
      const DWORD error = GetLastError();
      QV_TRACE_ERROR(4, TEXT("error store %s cannot be opened: %u"), params.path, error);
      CloseUnlocked();
      // HRESULT_FROM_WIN32(0) is S_OK, so a failure without an error code needs E_FAIL to remain a
      // failure.
      return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    // A new file gets its header at once, with both record offsets zero, which stands for "no such
    // record". An existing file keeps the header that was read from it.
    if (IsNewFile()) {
      std::memset(&m_header, 0, sizeof(m_header));
      m_header.version = kStoreVersion;
      m_header.flags = scramble ? 1u : 0u;
      HRESULT hr = WriteStoreHeader();
      if (FAILED(hr)) {
        CloseUnlocked();
        return hr;
      }
    }
    // Set only once everything has succeeded, so GetPath gives an empty string after a failed
    // open.
    m_path = params.path;
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

void CErrorInstanceStore::Close() {
  CLockGuard guard(GetLock());
  CloseUnlocked();
}

// The caller holds the lock, or is the destructor. It also runs when nothing is open, which lets
// Open use it to clear up after a failure. The path is emptied after closing because the trace
// still needs it.
void CErrorInstanceStore::CloseUnlocked() {
  if (IsOpen() && !CDataStore::Close()) QV_TRACE_ERROR(5, TEXT("error store %s did not close cleanly"), m_path);
  m_path.Empty();
  std::memset(&m_header, 0, sizeof(m_header));
  m_storeFlags = 0;
  // The cached update belongs to the file being closed; kept, it would be handed out as the update
  // of the next file.
  if (m_cachedUpdate != nullptr) {
    m_cachedUpdate->Release();
    m_cachedUpdate = nullptr;
  }
  FreeAttachments();
  m_loadedKinds.clear();
}

HRESULT CErrorInstanceStore::GetPath(CStringW& out) {
  CExceptionInfo info;
  try {
    CLockGuard guard(GetLock());
    out = m_path;
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// ---- headers

HRESULT CErrorInstanceStore::WriteStoreHeader() {
  // The checksum is made anew on every write, so code that changes a field of m_header has to come
  // through here before the change reaches the file.
  m_header.crc = StoreHeaderCrc(m_header);
  return WriteUserHeader(&m_header) ? S_OK : E_FAIL;
}

// Lays a record out as header, optional key, value, without gaps. With a key of 100 bytes the
// value starts at kRecordHeaderSize + 100; without a key it starts right behind the header and the
// key fields stay zero. An empty value is refused.
HRESULT CErrorInstanceStore::BuildRecordHeader(ErrorStoreRecordKind kind, uint32_t flags, uint32_t keyLength,
                                               uint32_t keyCrc, uint32_t valueLength, uint32_t valueCrc,
                                               ErrorStoreRecordHeader* out) {
  const uint32_t k = static_cast<uint32_t>(kind);
  if (valueLength == 0 || k < 1 || k > 4 || out == nullptr) return E_INVALIDARG;
  std::memset(out, 0, sizeof(*out));
  out->version = kRecordVersion;
  out->flags = flags;
  out->kind = k;
  if (keyLength != 0) {
    out->keyOffset = kRecordHeaderSize;
    out->keyLength = keyLength;
    out->keyCrc = keyCrc;
  }
  out->valueOffset = kRecordHeaderSize + keyLength;
  out->valueLength = valueLength;
  out->valueCrc = valueCrc;
  // Comes last, since it covers the fields filled in above.
  out->headerCrc = RecordHeaderCrc(*out);
  return S_OK;
}

// An unknown version gives E_FAIL and a bad kind or checksum gives the corrupt code, so
// ReadObjectRecord can pass the difference on; OnRecord treats both as corruption.
HRESULT CErrorInstanceStore::ValidateRecordHeader(const ErrorStoreRecordHeader& header) {
  if (header.version < 1 || header.version > 2) {
    QV_TRACE_ERROR(6, TEXT("error store: record version %u"), header.version);
    return E_FAIL;
  }
  if (header.kind < 1 || header.kind > 4 || header.headerCrc != RecordHeaderCrc(header)) {
    QV_TRACE_ERROR(7, TEXT("error store: record header of kind %u is corrupt"), header.kind);
    return kCorrupt;
  }
  return S_OK;
}

// ---- object records

HRESULT CErrorInstanceStore::AddInstance(IValueCollection* report) {
  CLockGuard guard(GetLock());
  if (!IsWritable()) return NotWritable(TEXT("AddInstance"));
  // A store holds one report. A second call fails and leaves the first in place; later additions
  // go through UpdateInstance.
  if (m_header.instanceOffset != 0) {
    QV_TRACE_ERROR(8, TEXT("error store: the report is stored already"));
    return E_FAIL;
  }
  HRESULT hr = WriteObjectRecord(ErrorStoreRecordKind::Instance, report, &m_header.instanceOffset);
  // A null or empty report counts as a failure too and also removes the file, together with any
  // attachments already in it. The store is closed afterwards, so later writes on it need a new
  // Open.
  if (FAILED(hr) && IsNewFile() && m_header.updateOffset == 0) {
    // A report file without its report would only count against the bucket's cap.
    CStringW path = m_path;
    // CloseUnlocked empties m_path, hence the copy above, and the file is closed before it is
    // deleted because the own handle could block the deletion.
    CloseUnlocked();
    if (!DeleteFileW(path)) QV_TRACE_ERROR(9, TEXT("error store: %s cannot be removed: %u"), path, ::GetLastError());
  }
  return hr;
}

HRESULT CErrorInstanceStore::UpdateInstance(IValueCollection* update) {
  CLockGuard guard(GetLock());
  if (!IsWritable()) return NotWritable(TEXT("UpdateInstance"));
  // May be called repeatedly: each update takes the place of the one before, so the caller passes
  // the complete collection and not just what changed.
  return WriteObjectRecord(ErrorStoreRecordKind::Update, update, &m_header.updateOffset);
}

// Writes the collection as a new record or over the one that *offsetField names, then the store
// header. The field must be one of m_header's offsets, since WriteStoreHeader is what makes the
// change lasting. On failure the field names the old record again.
HRESULT CErrorInstanceStore::WriteObjectRecord(ErrorStoreRecordKind kind, IValueCollection* collection,
                                               uint64_t* offsetField) {
  CExceptionInfo info;
  try {
    if (collection == nullptr || collection->GetCount() == 0) return E_INVALIDARG;
    CObjectPtr<CMemoryStreamImpl> stream;
    uint64_t size = 0;
    HRESULT hr = SaveBehind(collection, kRecordHeaderSize, stream, &size);
    if (FAILED(hr)) return hr;
    uint8_t* record = static_cast<uint8_t*>(stream->GetMemory()->GetData());
    const uint32_t valueLength = static_cast<uint32_t>(size);
    // The checksum is of the plain bytes, so it has to be taken before scrambling;
    // ReadObjectRecord unscrambles first and compares afterwards.
    const uint32_t valueCrc = Crc32(record + kRecordHeaderSize, valueLength);
    ScrambleRecord(record + kRecordHeaderSize, valueLength);
    ErrorStoreRecordHeader header{};
    hr = BuildRecordHeader(kind, kRecordFlagScrambled, 0, 0, valueLength, valueCrc, &header);
    if (FAILED(hr)) return hr;
    std::memcpy(record, &header, sizeof(header));
    // Cannot wrap, because SaveBehind has already limited the value to what fits behind the
    // header.
    const uint32_t length = kRecordHeaderSize + valueLength;

    // A record that has to move is written anew, and the old one stays until the store header
    // names the new one; a rewrite in place keeps its offset and so the header stays right.
    const uint64_t old = *offsetField;
    bool inPlace = false;
    if (old != 0) {
      DataStoreBlockHeader block{};
      if (!ReadBlockHeader(old, &block)) return E_FAIL;
      // Compared with the block's capacity and not with the old record's length: in a block of
      // capacity 200, a record of 180 bytes replaces one of 150 in place, while one of 220 has to
      // move.
      inPlace = length <= block.capacity;
    }
    if (inPlace) {
      // UpdateRecord gets a copy of the offset, so the store header's field keeps its value
      // whatever the call writes back.
      uint64_t offset = old;
      if (!UpdateRecord(&offset, record, length)) return E_FAIL;
    } else if (!AddRecord(record, length, offsetField)) {
      *offsetField = old;
      return E_FAIL;
    }
    if (kind == ErrorStoreRecordKind::Update && m_cachedUpdate != nullptr) {
      // The cached object shows the replaced record; without this GetUpdateCopy would go on
      // returning the old update.
      m_cachedUpdate->Release();  // the next copy reads the new record
      m_cachedUpdate = nullptr;
    }
    hr = WriteStoreHeader();
    if (FAILED(hr)) {
      // Takes the move back: the new record goes and the field returns to the old one, which has
      // not been deleted yet. An overwrite in place has no earlier content left to return to.
      if (!inPlace) {
        if (!DeleteRecord(*offsetField)) QV_TRACE_ERROR(10, TEXT("error store: the unnamed record stays in the file"));
        *offsetField = old;
      }
      QV_TRACE_ERROR(11, TEXT("error store: the store header cannot be written"));
      return E_FAIL;
    }
    // The old record goes last, when the header on disk already names its successor. A failure
    // here costs space and not data, so it is traced and the call still succeeds.
    if (!inPlace && old != 0 && !DeleteRecord(old))
      QV_TRACE_ERROR(12, TEXT("error store: the replaced record at 0x%I64X stays in the file"), old);
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT CErrorInstanceStore::ReadObjectRecord(uint64_t offset, IIndexValueCollection** out) {
  *out = nullptr;
  if (offset == 0) return E_INVALIDARG;
  DWORD length = 0;
  // The length recorded by the block bounds everything the record header claims further down.
  if (!GetRecordLength(offset, &length)) return E_FAIL;
  if (length < kRecordHeaderSize) return kCorrupt;
  ErrorStoreRecordHeader header{};
  if (!ReadRecord(offset, &header, sizeof(header))) return E_FAIL;
  HRESULT hr = ValidateRecordHeader(header);
  if (FAILED(hr)) return hr;
  // Object records have no key. The sum is made in 64 bits because a damaged length could wrap it:
  // an offset of 40 plus 0xFFFFFFFF would be 39 in 32 bits and pass.
  if (header.keyLength != 0 || header.valueOffset < kRecordHeaderSize ||
      uint64_t(header.valueOffset) + header.valueLength > length)
    return kCorrupt;
  CObjectPtr<CMemoryStreamImpl> stream;
  stream.Attach(CMemoryStreamImpl::Create());
  // The stream takes the whole record, header included, so the header's offsets can be used in it
  // unchanged.
  if (stream.Get() == nullptr || !stream->SetSize(length)) return E_OUTOFMEMORY;
  uint8_t* record = static_cast<uint8_t*>(stream->GetMemory()->GetData());
  if (!ReadRecord(offset, record, length)) return E_FAIL;
  // Decided by the flag in the record itself and not by the flags the store was opened with, so
  // plain records remain readable.
  if (header.flags & kRecordFlagScrambled) ScrambleRecord(record + header.valueOffset, header.valueLength);
  if (Crc32(record + header.valueOffset, header.valueLength) != header.valueCrc) return kCorrupt;
  CObjectPtr<IIndexValueCollection> collection;
  hr = NewIndexCollection(collection);
  if (FAILED(hr)) return hr;
  CObjectPtr<IPersistable> persistable;
  if (!Succeeded(persistable.QueryFrom(collection.Get(), IID_IPersistable)) || persistable.Get() == nullptr)
    return E_NOINTERFACE;
  // Loading starts only after the checksum has matched, so the collection does not have to parse
  // damaged bytes.
  if (!stream->SetPosition(header.valueOffset) || !persistable->Load(stream.Get())) return E_FAIL;
  *out = collection.Detach();
  return S_OK;
}

HRESULT CErrorInstanceStore::GetUpdateCopy(IIndexValueCollection** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  CExceptionInfo info;
  try {
    CLockGuard guard(GetLock());
    if (m_header.updateOffset == 0) return kNotFound;
    // The record is read from the file once and then served from memory until UpdateInstance or a
    // close drops it.
    if (m_cachedUpdate == nullptr) {
      HRESULT hr = ReadObjectRecord(m_header.updateOffset, &m_cachedUpdate);
      if (FAILED(hr)) {
        QV_TRACE_ERROR(13, TEXT("error store: the update record cannot be read: 0x%08X"), hr);
        return hr;
      }
      if (m_cachedUpdate == nullptr) return E_UNEXPECTED;
    }
    CObjectPtr<IIndexValueCollection> copy;
    HRESULT hr = NewIndexCollection(copy);
    if (FAILED(hr)) return hr;
    CObjectPtr<ICloneable> cloneable;
    // The caller gets a copy of its own, which it may change without touching the cache and has to
    // release.
    if (!Succeeded(cloneable.QueryFrom(copy.Get(), IID_ICloneable)) || cloneable.Get() == nullptr ||
        !cloneable->CopyFrom(m_cachedUpdate))
      return E_FAIL;
    *out = copy.Detach();
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// ---- entries

HRESULT CErrorInstanceStore::MakeEntry(const WCHAR* tag, const WCHAR* text, IKeyValueCollection** out) {
  if (out == nullptr) return E_INVALIDARG;
  CObjectPtr<IKeyValueCollection> entry;
  entry.Attach(CKeyValueCollectionImpl::Create());
  CObjectPtr<IString> tagObject, textObject;
  tagObject.Attach(CStringImpl::CreateW(tag));
  textObject.Attach(CStringImpl::CreateW(text));
  if (entry.Get() == nullptr || tagObject.Get() == nullptr || textObject.Get() == nullptr ||
      !entry->SetObject(0, tagObject.Get()) || !entry->SetObject(1, textObject.Get()))
    return E_OUTOFMEMORY;
  // Whatever *out holds is released, so it must be null or a valid reference on entry, not an
  // uninitialised pointer. On failure it is left as it was.
  if (*out != nullptr) (*out)->Release();
  *out = entry.Detach();
  return S_OK;
}

// The tag ends up under key 0 and the path under key 1, the two places ParseAttachmentRecord reads
// back.
HRESULT CErrorInstanceStore::MakeDumpEntry(const WCHAR* path, IKeyValueCollection** out) {
  return MakeEntry(TEXT("Dump"), path, out);
}

HRESULT CErrorInstanceStore::MakeKeyEntry(const WCHAR* text, IKeyValueCollection** out) {
  return MakeEntry(TEXT("key"), text, out);
}

// ---- attachments

HRESULT CErrorInstanceStore::AddDumpAttachment(const WCHAR* entryPath, const WCHAR* filePath) {
  CExceptionInfo info;
  try {
    CLockGuard guard(GetLock());
    if (!IsWritable()) return NotWritable(TEXT("AddDumpAttachment"));
    if (filePath == nullptr) return E_INVALIDARG;
    CObjectPtr<CFileStreamImpl> file;
    file.Attach(CFileStreamImpl::Create());
    if (file.Get() == nullptr) return E_OUTOFMEMORY;
    // Sharing read, write and delete lets the file be embedded while another handle to it is still
    // open.
    if (!file->GetFile()->Open(filePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
      const DWORD error = file->GetFile()->GetLastError();
      QV_TRACE_ERROR(14, TEXT("error store: the attachment %s cannot be opened: %u"), filePath, error);
      return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    CObjectPtr<IKeyValueCollection> entry;
    HRESULT hr = MakeDumpEntry(entryPath, entry.Receive());
    if (FAILED(hr)) {
      QV_TRACE_ERROR(15, TEXT("error store: no attachment entry: 0x%08X"), hr);
      return hr;
    }
    // entryPath is just the text recorded in the entry; the content comes from filePath, so the
    // two may differ.
    return AddAttachmentRecord(entry.Get(), file.Get());
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// The entry becomes the record's key and is built in memory; the file becomes its value and is
// copied later, piece by piece.
HRESULT CErrorInstanceStore::AddAttachmentRecord(IKeyValueCollection* entry, IDataStream* file) {
  CObjectPtr<CMemoryStreamImpl> stream;
  uint64_t keyLength = 0;
  HRESULT hr = SaveBehind(entry, kRecordHeaderSize, stream, &keyLength);
  if (FAILED(hr)) return hr;
  uint8_t* prepared = static_cast<uint8_t*>(stream->GetMemory()->GetData());
  const uint32_t k = static_cast<uint32_t>(keyLength);
  // Taken over the plain key. The scrambling follows in CAttachmentWriter::Write, on a copy.
  const uint32_t keyCrc = Crc32(prepared + kRecordHeaderSize, k);
  uint64_t fileSize = 0;
  if (!file->GetSize(&fileSize)) return E_UNEXPECTED;
  // The record's sizes are 32-bit: a larger file is left out rather than cut or wrapped.
  if (fileSize > kMaxRecordLength - kRecordHeaderSize - k) {
    QV_TRACE_ERROR(16, TEXT("error store: an attachment of %I64u bytes is too large to embed"), fileSize);
    return kTooLarge;
  }
  ErrorStoreRecordHeader header{};
  // The value's checksum is left at 0, since the file is not read before the header is made. An
  // empty file ends here with E_INVALIDARG, as a record must have a value.
  hr = BuildRecordHeader(ErrorStoreRecordKind::Attachment, kRecordFlagScrambled, k, keyCrc,
                         static_cast<uint32_t>(fileSize), 0, &header);
  if (FAILED(hr)) return hr;
  std::memcpy(prepared, &header, sizeof(header));
  // The writer works on memory owned by the local stream, so it must not outlive this function.
  CAttachmentWriter writer(*this, prepared, kRecordHeaderSize + k, file, fileSize);
  uint64_t offset = 0;
  // The sum fits 32 bits thanks to the size check above. The offset is not kept, because the store
  // header does not name attachments.
  return AddRecordStreamed(static_cast<uint32_t>(kRecordHeaderSize + k + fileSize), writer, &offset);
}

HRESULT CErrorInstanceStore::AddRecordStreamed(uint32_t length, CAttachmentWriter& writer, uint64_t* outOffset) {
  *outOffset = 0;
  if (length == 0) return E_INVALIDARG;
  DataStoreBlockHeader block{};
  bool becomesTail = false, appended = false;
  if (!PrepareBlock(length, &block, &becomesTail, &appended)) return E_FAIL;
  // The block claims the record only once the record is there: it is written as free first. At
  // the end of the file that header also comes before the data, so that a writer that dies in the
  // middle of the copy leaves a block reaching past the end, which the next open cuts off.
  block.used = 0;
  block.dataCrc = 0;
  if (!WriteBlockHeader(block)) {
    // Cuts the file back to where the block began, so no half-written header remains at the end.
    if (appended) GetFile().SetLength(block.ownOffset);
    return E_FAIL;
  }
  uint64_t position = block.ownOffset + kBlockHeaderSize;
  HRESULT hr = writer.Write(&GetFile(), &position, length);
  if (FAILED(hr)) {
    // An appended block is cut off again and taken out of the index. A reused one lies between
    // other blocks, so it stays in the file as free space and is joined with its free neighbours.
    if (appended) {
      Unindex(block.ownOffset);
      if (!GetFile().SetLength(block.ownOffset))
        QV_TRACE_ERROR(17, TEXT("error store: a failed copy stays at the end"));
    } else if (!Coalesce(block)) {
      QV_TRACE_ERROR(18, TEXT("error store: the free block of a failed copy is not joined"));
    }
    return hr;
  }
  // This second header write is what turns the free block into a record. The checksum stays 0, as
  // the data was streamed and Open turns the block checksums off.
  block.used = length;
  block.dataCrc = 0;
  if (!WriteBlockHeader(block)) {
    if (appended) {
      Unindex(block.ownOffset);
      GetFile().SetLength(block.ownOffset);
    }
    return E_FAIL;
  }
  // Moved only after the record stands, so each failure above leaves the old tail in force.
  if (becomesTail) SetTail(block.ownOffset);
  *outOffset = block.ownOffset;
  return S_OK;
}

// Writes the prepared header and key, then the source from its beginning. *position advances only
// on success; after a failure the target may hold part of the record, which AddRecordStreamed
// deals with.
HRESULT CAttachmentWriter::Write(CFile* file, uint64_t* position, uint32_t length) {
  if (m_sourceLength + m_preparedLength > length) return E_UNEXPECTED;
  const ErrorStoreRecordHeader* header = static_cast<const ErrorStoreRecordHeader*>(m_prepared);
  const bool scramble = (header->flags & CErrorInstanceStore::kRecordFlagScrambled) != 0;
  if (!m_source->SetPosition(0)) return E_FAIL;
  CMemory prepared;
  // Scrambling works in place, so it is done on a copy and the caller's prepared bytes stay plain.
  if (!prepared.Assign(m_prepared, m_preparedLength)) return E_OUTOFMEMORY;
  uint8_t* bytes = static_cast<uint8_t*>(prepared.GetData());
  if (scramble) {
    // The prepared part must be exactly header plus key, or the scrambling below could run past
    // the copy. The header itself stays plain, because it has to be readable before the flag is
    // known.
    if (m_preparedLength != CErrorInstanceStore::kRecordHeaderSize + header->keyLength) return E_UNEXPECTED;
    if (header->keyLength != 0)
      m_store.ScrambleRecord(bytes + CErrorInstanceStore::kRecordHeaderSize, header->keyLength);
  }
  if (!file->Seek(*position) || !file->Write(bytes, m_preparedLength)) {
    QV_TRACE_ERROR(19, TEXT("error store: the attachment header cannot be written: %u"), file->GetLastError());
    return E_FAIL;
  }
  CMemory piece;
  if (piece.Allocate(kCopyPiece) == nullptr) return E_OUTOFMEMORY;
  // A source of 150000 bytes is copied as 65536, 65536 and 18928 bytes. The file position moves on
  // by itself, so the one Seek above is enough.
  for (uint64_t done = 0; done < m_sourceLength;) {
    const uint32_t count =
        static_cast<uint32_t>(m_sourceLength - done < kCopyPiece ? m_sourceLength - done : kCopyPiece);
    if (!m_source->Read(piece.GetData(), count)) {
      QV_TRACE_ERROR(20, TEXT("error store: the attachment cannot be read at %I64u"), done);
      return E_FAIL;
    }
    // Each piece starts at a multiple of the key length, so restarting the key gives the same
    // bytes as scrambling the whole value in one call.
    if (scramble) m_store.ScrambleRecord(piece.GetData(), count);
    if (!file->Write(piece.GetData(), count)) {
      QV_TRACE_ERROR(21, TEXT("error store: the attachment cannot be written: %u"), file->GetLastError());
      return E_FAIL;
    }
    done += count;
  }
  *position += m_preparedLength + m_sourceLength;
  return S_OK;
}

// ---- loading

bool CErrorInstanceStore::Load() {
  if (!ReadUserHeader(&m_header)) return Corrupt(33, TEXT("no store header"), kFileHeaderSize);
  // The checksum is compared before the header's offsets are used for anything.
  if (m_header.version < 1 || m_header.version > 2 || m_header.crc != StoreHeaderCrc(m_header))
    return Corrupt(22, TEXT("store header"), kFileHeaderSize);
  // OnRecord fills this list during the walk; entries from an earlier load could make a missing
  // record look present.
  m_loadedKinds.clear();
  if (!WalkBlocks(false)) return false;
  // What the store header names must be there, and of its kind.
  const struct {
    uint64_t offset;
    ErrorStoreRecordKind kind;
  } named[] = {{m_header.instanceOffset, ErrorStoreRecordKind::Instance},
               {m_header.updateOffset, ErrorStoreRecordKind::Update}};
  for (const auto& record : named) {
    if (record.offset == 0) continue;
    bool found = false;
    for (const auto& [offset, kind] : m_loadedKinds)
      found = found || (offset == record.offset && kind == static_cast<uint32_t>(record.kind));
    // Offset and kind must both match, so a header that names an attachment's offset as the report
    // is refused too. The index is reset first, so that no blocks of the rejected file stay known.
    if (!found) {
      ResetIndex();
      return Corrupt(23, TEXT("the store header names no such record"), record.offset);
    }
  }
  return true;
}

bool CErrorInstanceStore::OnRecord(const DataStoreBlockHeader& block, const void*, DWORD length) {
  // A free block holds no record, so it is noted and the walk goes on.
  if (length == 0) {
    QV_TRACE_WARNING(24, TEXT("error store: free block at 0x%I64X"), block.ownOffset);
    return true;
  }
  if (length < kRecordHeaderSize) return Corrupt(25, TEXT("record shorter than its header"), block.ownOffset);
  ErrorStoreRecordHeader header{};
  if (!ReadAt(block.ownOffset + kBlockHeaderSize, &header, sizeof(header), 26)) return false;
  if (FAILED(ValidateRecordHeader(header))) return Corrupt(27, TEXT("record header"), block.ownOffset);
  // The parts must lie inside the record.
  const uint64_t keyEnd = header.keyLength == 0 ? kRecordHeaderSize : uint64_t(header.keyOffset) + header.keyLength;
  // Accepts just the layout BuildRecordHeader makes: key right behind the header, value right
  // behind the key. The record may be longer than its parts but not shorter.
  if ((header.keyLength != 0 && header.keyOffset != kRecordHeaderSize) || header.valueOffset != keyEnd ||
      header.valueLength == 0 || uint64_t(header.valueOffset) + header.valueLength > length)
    return Corrupt(28, TEXT("record parts"), block.ownOffset);
  CExceptionInfo info;
  try {
    // Kept for every record, since Load needs offset and kind afterwards to check what the store
    // header names.
    m_loadedKinds.emplace_back(block.ownOffset, header.kind);
    if (header.kind != static_cast<uint32_t>(ErrorStoreRecordKind::Attachment) ||
        (m_storeFlags & kStoreFlagListAttachments) == 0)
      return true;
    HRESULT hr = ParseAttachmentRecord(block, header);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(29, TEXT("error store: the attachment at 0x%I64X cannot be listed: 0x%08X"), block.ownOffset, hr);
      // Only a damaged key marks the file as corrupt. Other failures, such as lack of memory, also
      // stop the load but say nothing about the file's content.
      if (hr == kCorrupt) Corrupt(30, TEXT("attachment key"), block.ownOffset);
      return false;
    }
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return OutOfMemory(31, TEXT("the attachment list"));
}

HRESULT CErrorInstanceStore::ParseAttachmentRecord(const DataStoreBlockHeader& block,
                                                   const ErrorStoreRecordHeader& header) {
  if (header.keyLength == 0 || header.valueLength == 0 || block.used < kRecordHeaderSize + uint64_t(header.keyLength))
    return E_INVALIDARG;
  CObjectPtr<CMemoryStreamImpl> stream;
  stream.Attach(CMemoryStreamImpl::Create());
  // Room for header and key alone: the embedded file can be close to 4 GB and is not needed for
  // the list.
  if (stream.Get() == nullptr || !stream->SetSize(kRecordHeaderSize + header.keyLength)) return E_OUTOFMEMORY;
  uint8_t* bytes = static_cast<uint8_t*>(stream->GetMemory()->GetData());
  if (!ReadAt(block.ownOffset + kBlockHeaderSize, bytes, kRecordHeaderSize + header.keyLength, 32)) return E_FAIL;
  uint8_t* key = bytes + kRecordHeaderSize;
  if (header.flags & kRecordFlagScrambled) ScrambleRecord(key, header.keyLength);
  // Keys of version 1 records are taken without this comparison; version 2 is the one whose key
  // checksum is relied on.
  if (header.version == 2 && Crc32(key, header.keyLength) != header.keyCrc) return kCorrupt;
  CObjectPtr<IKeyValueCollection> entry;
  entry.Attach(CKeyValueCollectionImpl::Create());
  if (entry.Get() == nullptr) return E_OUTOFMEMORY;
  CObjectPtr<IPersistable> persistable;
  if (!Succeeded(persistable.QueryFrom(entry.Get(), IID_IPersistable)) || persistable.Get() == nullptr)
    return E_NOINTERFACE;
  if (!stream->SetPosition(kRecordHeaderSize) || !persistable->Load(stream.Get())) return E_FAIL;
  CObjectPtr<IString> name, path;
  if (!GetStringItem(entry.Get(), 0, name) || !GetStringItem(entry.Get(), 1, path)) return E_UNEXPECTED;
  // Keeps the value's offset and length instead of its bytes, so the content can be found later
  // through the block's offset.
  auto* attachment =
      new ErrorStoreAttachment{CStringW(name->GetStringW()), CStringW(path->GetStringW()), block.ownOffset,
                               header.valueOffset,           header.valueLength,           header.headerCrc};
  try {
    m_attachments.push_back(attachment);
  } catch (...) {
    // The list does not own the entry until push_back succeeds, so it is freed here. The exception
    // goes on to OnRecord, which turns it into a failed load.
    delete attachment;
    throw;
  }
  return S_OK;
}

}  // namespace qv
