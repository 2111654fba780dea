/*
 * Implements a tagged value whose kind decides which member of the payload union is live, along
 * with helpers that look through VARIANT references to the SAFEARRAY behind them. Scalars sit in
 * the union itself, while the other kinds own a heap block. SetType is the one place that
 * allocates such a block and Clear the one that frees it, so Copy and Convert go through them and
 * can use the pointer without a null test. Since SetType destroys the old payload, whatever is
 * still needed must be read out before it. A failed SetType or Copy leaves an Empty value.
 */
#include "qvValue.h"

#include <cstring>
#include <new>

#include "qvDummyArchive.h"
#include "qvExceptionInfo.h"
#include "qvPersistable.h"
#include "qvStringConvert.h"
#include "qvTrace.h"
#include "qvValueNesting.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_CLEAR_INVALID = 2120,
  TRACE_SETTYPE_INVALID,
  TRACE_SIZE_INVALID,
  TRACE_COPY_SETTYPE,
  TRACE_COPY_PAYLOAD,
  TRACE_COPYOBJECT_NULL,
  TRACE_COPYOBJECT_NOCLONE,
  TRACE_COPYOBJECT_CLONE,
  TRACE_COPYOBJECT_NESTING,
  TRACE_VARIANT_NULL,
  TRACE_VARIANT_NULLREF,
  TRACE_ASSIGN,
};

// Bool counts as unsigned, and Double is left out because Convert reads it separately.
bool IsSignedScalar(ValueType t) {
  return t == ValueType::Char || t == ValueType::Short || t == ValueType::Long || t == ValueType::Int64;
}

// Bytes of the inline scalar kinds (Bool to Double); 0 for the others.
unsigned ScalarSize(ValueType t) {
  switch (t) {
    case ValueType::Bool:
    case ValueType::Char:
    case ValueType::Byte: return 1;
    case ValueType::Short:
    case ValueType::Word: return 2;
    case ValueType::Long:
    case ValueType::DWord: return 4;
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::Double: return 8;
    default: return 0;
  }
}

// Width of the integer kinds; Bool counts as one unsigned byte.
unsigned IntegerWidth(ValueType t) { return t == ValueType::Double ? 0 : ScalarSize(t); }

bool IsStringKind(ValueType t) { return t == ValueType::StringA || t == ValueType::StringW; }

// The conversion table: Bool converts to every scalar; an integer to Bool, to Double, to the
// other kind of its own width (same bits) and to every wider integer; Double only to Bool.
bool PairConverts(ValueType from, ValueType to) {
  if (IsStringKind(from) && IsStringKind(to)) {
    return true;
  }
  unsigned fromWidth = IntegerWidth(from);
  unsigned toWidth = IntegerWidth(to);
  if (from == ValueType::Double) {
    return to == ValueType::Bool;
  }
  // Stops Empty, Guid, strings and the other kinds without an integer width; Double was answered
  // above.
  if (fromWidth == 0) {
    return false;
  }
  if (to == ValueType::Bool || to == ValueType::Double || from == ValueType::Bool) {
    return to == ValueType::Double || toWidth != 0;
  }
  // Long to DWord passes with 4 against 4 and Long to Int64 with 8 against 4, while Long to Short
  // fails with 2 against 4.
  return toWidth != 0 && toWidth >= fromWidth;
}

}  // namespace

// Assignment clears the target first, so the members' initial values must already describe an
// Empty value.
CValue::CValue(const CValue& other) { *this = other; }

CValue& CValue::operator=(const CValue& other) {
  // A shallow copy: an object is shared by reference, not cloned. An assignment has no result to
  // return, so a failure shows only in the trace and in this value being Empty.
  if (this != &other && !Copy(*this, other, false)) {
    QV_TRACE_ERROR(TRACE_ASSIGN, TEXT("value of kind %u could not be copied"), unsigned(other.m_type));
  }
  return *this;
}

CValue::~CValue() { Clear(); }

void CValue::Clear() {
  switch (m_type) {
    case ValueType::Empty:
    case ValueType::Bool:
    case ValueType::Char:
    case ValueType::Byte:
    case ValueType::Short:
    case ValueType::Word:
    case ValueType::Long:
    case ValueType::DWord:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::Double: break;
    case ValueType::Guid: delete m_payload.guid; break;
    case ValueType::Value16: delete m_payload.block; break;
    case ValueType::StringA: delete m_payload.strA; break;
    case ValueType::StringW: delete m_payload.strW; break;
    case ValueType::Binary: delete m_payload.memory; break;
    case ValueType::Variant:
      // Deleting a VARIANT frees just the structure, so the string, array or interface it holds
      // has to go first.
      VariantClear(m_payload.variant);
      delete m_payload.variant;
      break;
    case ValueType::Object:
      // The payload is a heap cell that holds the object pointer; the reference is released before
      // the cell is deleted.
      if (*m_payload.object != nullptr) {
        (*m_payload.object)->Release();
      }
      delete m_payload.object;
      break;
    default: QV_TRACE_ERROR(TRACE_CLEAR_INVALID, TEXT("value of invalid kind %u"), unsigned(m_type)); break;
  }
  // Zeroing the 64-bit member blanks the scalars and pointers alike, so SetType can leave a scalar
  // kind as it is and have it read as zero.
  m_payload.u64 = 0;
  m_type = ValueType::Empty;
}

bool CValue::SetType(ValueType type) {
  // The old value is gone even when the new kind turns out to be invalid.
  Clear();
  if (!IsValidValueType(type)) {
    QV_TRACE_ERROR(TRACE_SETTYPE_INVALID, TEXT("invalid value kind %u"), unsigned(type));
    return false;
  }
  CExceptionInfo info;
  try {
    switch (type) {
      case ValueType::Guid: m_payload.guid = new GUID{}; break;
      case ValueType::Value16: m_payload.block = new Block16{}; break;
      case ValueType::StringA: m_payload.strA = new CStringA(); break;
      case ValueType::StringW: m_payload.strW = new CStringW(); break;
      case ValueType::Binary: m_payload.memory = new CMemory(); break;
      case ValueType::Variant:
        m_payload.variant = new VARIANT;
        VariantInit(m_payload.variant);
        break;
      case ValueType::Object: m_payload.object = new IObject*(nullptr); break;
      default: break;
    }
    // Set after the allocation, so a value never claims a kind whose block does not exist. If new
    // throws, the handler path below leaves it Empty.
    m_type = type;
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    m_payload.u64 = 0;
    m_type = ValueType::Empty;
    return false;
  }
  return true;
}

// Keeps the kind and its block and resets only the content. False tells the caller that nothing
// was done, which is the answer for Empty, scalars, Variant and Object.
bool CValue::EmptyOwnedPayload() {
  switch (m_type) {
    case ValueType::Guid: *m_payload.guid = GUID{}; return true;
    case ValueType::Value16: *m_payload.block = Block16{}; return true;
    case ValueType::StringA: m_payload.strA->Empty(); return true;
    case ValueType::StringW: m_payload.strW->Empty(); return true;
    case ValueType::Binary: m_payload.memory->Free(); return true;
    default: return false;
  }
}

uint64_t CValue::GetSize() const {
  if (m_type == ValueType::Empty || ScalarSize(m_type) != 0) {
    return ScalarSize(m_type);
  }
  switch (m_type) {
    case ValueType::Guid:
    case ValueType::Value16: return 16;
    // String sizes are in bytes and include the final NUL: "abc" takes 4 as StringA and 8 as
    // StringW.
    case ValueType::StringA: return uint64_t(m_payload.strA->GetLength()) + 1;
    case ValueType::StringW: return (uint64_t(m_payload.strW->GetLength()) + 1) * sizeof(WCHAR);
    case ValueType::Binary: return m_payload.memory->GetSize();
    case ValueType::Variant: {
      // The whole item, measured by writing it where no data moves.
      CDummyArchive measure;
      return measure.WriteVariant(*m_payload.variant) ? measure.GetByteCount() : 0;
    }
    case ValueType::Object: {
      IObject* object = *m_payload.object;
      CObjectPtr<IPersistable> persistable;
      uint64_t size = 0;
      // An object that is null, not persistable or unable to measure itself counts as 0 bytes,
      // with no trace message from here.
      if (object == nullptr || Failed(persistable.QueryFrom(object, IID_IPersistable)) || !persistable ||
          !persistable->GetSizeMax(&size)) {
        return 0;
      }
      return size;
    }
    default: break;
  }
  QV_TRACE_ERROR(TRACE_SIZE_INVALID, TEXT("size of a value of invalid kind %u"), unsigned(m_type));
  return 0;
}

bool CValue::Copy(CValue& target, const CValue& source, bool deepCopy) {
  // Without this test a self-copy would clear the source before reading it.
  if (&target == &source) {
    return true;
  }
  target.Clear();
  if (!target.SetType(source.m_type)) {
    QV_TRACE_ERROR(TRACE_COPY_SETTYPE, TEXT("copy: kind %u could not be set"), unsigned(source.m_type));
    return false;
  }
  bool ok = true;
  switch (source.m_type) {
    case ValueType::Guid: *target.m_payload.guid = *source.m_payload.guid; break;
    case ValueType::Value16: *target.m_payload.block = *source.m_payload.block; break;
    case ValueType::StringA:
      ok = CStringConvert::CopyA(source.m_payload.strA->GetString(), *target.m_payload.strA);
      break;
    case ValueType::StringW:
      ok = CStringConvert::Copy(source.m_payload.strW->GetString(), *target.m_payload.strW);
      break;
    case ValueType::Binary: ok = target.m_payload.memory->CopyFrom(*source.m_payload.memory) != FALSE; break;
    // VariantCopyInd follows a by-reference VARIANT, so the copy holds the data itself and does
    // not depend on the source's storage.
    case ValueType::Variant: ok = SUCCEEDED(VariantCopyInd(target.m_payload.variant, source.m_payload.variant)); break;
    // A null object cannot be copied: CopyObject refuses it and the target ends up Empty.
    case ValueType::Object: ok = CopyObject(*source.m_payload.object, target.m_payload.object, deepCopy); break;
    // For scalars the whole union is the value, so one assignment covers them all.
    default: target.m_payload = source.m_payload; break;
  }
  if (!ok) {
    QV_TRACE_ERROR(TRACE_COPY_PAYLOAD, TEXT("copy: payload of kind %u could not be copied"), unsigned(source.m_type));
    target.Clear();
    return false;
  }
  return true;
}

// The cell must be null or hold a reference, which is released here. On success it holds one new
// reference, to the same object or to a clone; after a failure past the null test it is null.
bool CValue::CopyObject(IObject* object, IObject** cell, bool deepCopy) {
  if (object == nullptr) {
    QV_TRACE_ERROR(TRACE_COPYOBJECT_NULL, TEXT("copy of a null object"));
    return false;
  }
  // Held across the release below: the cell may hold the only other reference to the object.
  CObjectPtr<IObject> keep(object);
  if (*cell != nullptr) {
    IObject* old = *cell;
    *cell = nullptr;
    old->Release();
  }
  if (!deepCopy) {
    *cell = keep.Detach();
    return true;
  }
  // Cloning an object can copy values that hold further objects and so come back here; the guard
  // counts these levels to keep the recursion within the stack.
  CValueNestingGuard nesting;
  if (!nesting.Entered()) {
    QV_TRACE_ERROR(TRACE_COPYOBJECT_NESTING, TEXT("objects nested more than %u deep are not cloned"),
                   unsigned(MAX_VALUE_NESTING));
    return false;
  }
  CObjectPtr<ICloneable> cloneable;
  if (Failed(cloneable.QueryFrom(object, IID_ICloneable)) || !cloneable) {
    QV_TRACE_ERROR(TRACE_COPYOBJECT_NOCLONE, TEXT("object cannot be cloned"));
    return false;
  }
  // Refused is asked even when Clone succeeded, so that a clone built although a nested level was
  // turned away is dropped instead of being passed on as whole.
  if (!cloneable->Clone(cell) || CValueNestingGuard::Refused()) {
    QV_TRACE_ERROR(TRACE_COPYOBJECT_CLONE, TEXT("clone failed"));
    if (*cell != nullptr) {
      IObject* partial = *cell;
      *cell = nullptr;
      partial->Release();
    }
    return false;
  }
  return true;
}

// With checkOnly the answer comes from the table alone and the value stays untouched, so a string
// pair is approved there before its text has been tried.
bool CValue::Convert(CValue& value, ValueType target, bool checkOnly) {
  ValueType from = value.m_type;
  if (from == target) {
    return true;
  }
  if (!PairConverts(from, target)) {
    return false;
  }
  if (checkOnly) {
    return true;
  }
  if (from == ValueType::StringA) {
    CStringA copy;
    // The text is copied out first because SetType deletes the string it lives in.
    if (!CStringConvert::CopyA(value.m_payload.strA->GetString(), copy) || !value.SetType(ValueType::StringW)) {
      return false;
    }
    return CStringConvert::ToWide(copy.GetString(), *value.m_payload.strW);
  }
  if (from == ValueType::StringW) {
    CStringW copy;
    if (!CStringConvert::Copy(value.m_payload.strW->GetString(), copy) || !value.SetType(ValueType::StringA)) {
      return false;
    }
    return CStringConvert::ToAnsi(copy.GetString(), *value.m_payload.strA);
  }

  // Read the scalar widened to 64 bits: signed kinds sign-extended, the others zero-extended.
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  switch (from) {
    case ValueType::Bool: u = value.m_payload.b; break;
    case ValueType::Char: s = value.m_payload.c; break;
    case ValueType::Byte: u = value.m_payload.by; break;
    case ValueType::Short: s = value.m_payload.s; break;
    case ValueType::Word: u = value.m_payload.w; break;
    case ValueType::Long: s = value.m_payload.l; break;
    case ValueType::DWord: u = value.m_payload.dw; break;
    case ValueType::Int64: s = value.m_payload.i64; break;
    case ValueType::UInt64: u = value.m_payload.u64; break;
    case ValueType::Double: d = value.m_payload.d; break;
    default: return false;
  }
  bool isSigned = IsSignedScalar(from);
  // Sign extension makes widening work for both targets: Char -1 becomes 64 one bits, which cut
  // down to a Word give 65535 and to a Long give -1.
  uint64_t bits = isSigned ? static_cast<uint64_t>(s) : u;
  if (!value.SetType(target)) {
    return false;
  }
  switch (target) {
    case ValueType::Bool:
      if (from == ValueType::Double) {
        value.m_payload.b = (0.0 < d) ? 1 : 0;
      } else {
        // Only values above zero are true: Long 5 gives 1 and Long -5 gives 0, and Double -1.5
        // gives 0 in the branch above. For unsigned kinds that means any nonzero value.
        value.m_payload.b = (isSigned ? s > 0 : u != 0) ? 1 : 0;
      }
      break;
    // Double has 53 bits of precision, so 64-bit integers beyond that are rounded.
    case ValueType::Double: value.m_payload.d = isSigned ? static_cast<double>(s) : static_cast<double>(u); break;
    case ValueType::Char: value.m_payload.c = static_cast<int8_t>(bits); break;
    // An equal width keeps the bits and changes their reading: Char -56 becomes Byte 200.
    case ValueType::Byte: value.m_payload.by = static_cast<uint8_t>(bits); break;
    case ValueType::Short: value.m_payload.s = static_cast<int16_t>(bits); break;
    case ValueType::Word: value.m_payload.w = static_cast<uint16_t>(bits); break;
    case ValueType::Long: value.m_payload.l = static_cast<int32_t>(bits); break;
    case ValueType::DWord: value.m_payload.dw = static_cast<uint32_t>(bits); break;
    case ValueType::Int64: value.m_payload.i64 = static_cast<int64_t>(bits); break;
    case ValueType::UInt64: value.m_payload.u64 = bits; break;
    default: return false;
  }
  return true;
}

VARIANT* ResolveVariantRef(VARIANT* value) {
  if (value == nullptr) {
    QV_TRACE_ERROR(TRACE_VARIANT_NULL, TEXT("null VARIANT"));
    return nullptr;
  }
  // Bounded: a chain of references longer than this is refused as a loop.
  for (uint32_t hops = 0; hops <= MAX_VALUE_NESTING; ++hops) {
    // Only a plain reference to another VARIANT is followed. A reference to an array or a scalar
    // has other type bits and is returned as it stands, for the caller to handle.
    if (value->vt != (VT_BYREF | VT_VARIANT)) {
      return value;
    }
    // Moves along the caller's own chain without copying, so the result is valid only as long as
    // the VARIANT it points to.
    value = value->pvarVal;
    if (value == nullptr) {
      QV_TRACE_ERROR(TRACE_VARIANT_NULLREF, TEXT("VARIANT reference to null"));
      return nullptr;
    }
  }
  QV_TRACE_ERROR(TRACE_VARIANT_NULLREF, TEXT("VARIANT references nested too deeply"));
  return nullptr;
}

// Returns the array without taking ownership: the VARIANT, or whatever it refers to, still frees
// it. Null stands for no array, whether the type is another one or the pointer is empty.
SAFEARRAY* GetSafeArray(VARIANT* value) {
  VARIANT* v = ResolveVariantRef(value);
  if (v == nullptr || !(v->vt & VT_ARRAY)) {
    return nullptr;
  }
  // A by-reference array stores a pointer to the array pointer, so there is one more level to test
  // and follow.
  if (v->vt & VT_BYREF) {
    return v->pparray == nullptr ? nullptr : *v->pparray;
  }
  return v->parray;
}

namespace {

bool IsArrayOf(VARIANT* value, VARTYPE element) {
  VARIANT* v = ResolveVariantRef(value);
  // VT_TYPEMASK strips the array and by-reference flags: VT_ARRAY | VT_UI1 is 0x2011 and leaves
  // 0x11, which is VT_UI1.
  if (v == nullptr || (v->vt & VT_TYPEMASK) != element || !(v->vt & VT_ARRAY)) {
    return false;
  }
  SAFEARRAY* psa = GetSafeArray(v);
  LONG lower = -1;
  // One dimension starting at 0 is required so that the holders can use an element's index
  // directly as its offset from the first element.
  return psa != nullptr && SafeArrayGetDim(psa) == 1 && SUCCEEDED(SafeArrayGetLBound(psa, 1, &lower)) && lower == 0;
}

}  // namespace

bool IsVariantArray(VARIANT* value) { return IsArrayOf(value, VT_VARIANT); }

bool IsByteArray(VARIANT* value) { return IsArrayOf(value, VT_UI1); }

}  // namespace qv
