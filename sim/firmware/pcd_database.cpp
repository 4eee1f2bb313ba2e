/*
 * Stores configuration values under a token space GUID and token number, and serves them to guest
 * code through an EFI_PCD_PROTOCOL table. The simulation fills and inspects entries_ with the
 * methods under Contents, which abort on misuse. Guest calls enter through the static Pcd
 * functions, which announce themselves to the firmware, find the current world's database and
 * forward to the Member methods; those report guest errors, apply refusals and append to calls_.
 * Install publishes the table, and a world must be current both then and whenever a protocol
 * function runs. Numbers are held as little-endian bytes in the same storage field that holds
 * pointer values.
 */
#include "sim/firmware/pcd_database.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/guids.h"

namespace sim {

namespace {

// A pointer value has no fixed width, so it gives 0 here; SetNumber turns that type away before it
// asks.
size_t SizeOf(PcdType type) {
  switch (type) {
    case PcdType::kUint8:
    case PcdType::kBool: return 1;
    case PcdType::kUint16: return 2;
    case PcdType::kUint32: return 4;
    case PcdType::kUint64: return 8;
    case PcdType::kPointer: return 0;
  }
  return 0;
}

// The buffer fits the longest token: 2 characters of prefix, 16 hex digits and the terminator make
// 19 of 24. A null space is printed as text so that an error message can still be built.
std::string TokenText(const EFI_GUID *space, UINTN token) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(token));
  return (space != nullptr ? GuidToString(*space) : std::string("(null)")) + " " + text;
}

// The PI members take no This pointer: they reach the database of the running world.
UINT8 EFIAPI PcdGet8(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  // __builtin_return_address(0) names the code that called this very function, so it has to be
  // evaluated in each protocol entry point. Inside a shared helper it could yield the address of
  // the wrapper instead of the guest code.
  World::Current().firmware().Enter("PCD Get8", __builtin_return_address(0));
  // The cast loses nothing: MemberGet returns a nonzero value only for an entry of the requested
  // type, whose size is one byte here.
  return static_cast<UINT8>(PcdDatabase::Current().MemberGet("Get8", Guid, TokenNumber, PcdType::kUint8));
}
UINT16 EFIAPI PcdGet16(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  World::Current().firmware().Enter("PCD Get16", __builtin_return_address(0));
  return static_cast<UINT16>(PcdDatabase::Current().MemberGet("Get16", Guid, TokenNumber, PcdType::kUint16));
}
UINT32 EFIAPI PcdGet32(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  World::Current().firmware().Enter("PCD Get32", __builtin_return_address(0));
  return static_cast<UINT32>(PcdDatabase::Current().MemberGet("Get32", Guid, TokenNumber, PcdType::kUint32));
}
UINT64 EFIAPI PcdGet64(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  World::Current().firmware().Enter("PCD Get64", __builtin_return_address(0));
  return PcdDatabase::Current().MemberGet("Get64", Guid, TokenNumber, PcdType::kUint64);
}
BOOLEAN EFIAPI PcdGetBool(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  World::Current().firmware().Enter("PCD GetBool", __builtin_return_address(0));
  return static_cast<BOOLEAN>(PcdDatabase::Current().MemberGet("GetBool", Guid, TokenNumber, PcdType::kBool));
}
VOID *EFIAPI PcdGetPtr(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  World::Current().firmware().Enter("PCD GetPtr", __builtin_return_address(0));
  return PcdDatabase::Current().MemberGetPtr(Guid, TokenNumber);
}
UINTN EFIAPI PcdGetSize(CONST EFI_GUID *Guid, UINTN TokenNumber) {
  World::Current().firmware().Enter("PCD GetSize", __builtin_return_address(0));
  return PcdDatabase::Current().MemberGetSize(Guid, TokenNumber);
}
EFI_STATUS EFIAPI PcdSet8(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value) {
  World::Current().firmware().Enter("PCD Set8", __builtin_return_address(0));
  // Set values of the different widths are widened to uint64_t so that one MemberSet serves them;
  // the PcdType argument carries the width the caller used.
  return PcdDatabase::Current().MemberSet("Set8", Guid, TokenNumber, PcdType::kUint8, Value);
}
EFI_STATUS EFIAPI PcdSet16(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value) {
  World::Current().firmware().Enter("PCD Set16", __builtin_return_address(0));
  return PcdDatabase::Current().MemberSet("Set16", Guid, TokenNumber, PcdType::kUint16, Value);
}
EFI_STATUS EFIAPI PcdSet32(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value) {
  World::Current().firmware().Enter("PCD Set32", __builtin_return_address(0));
  return PcdDatabase::Current().MemberSet("Set32", Guid, TokenNumber, PcdType::kUint32, Value);
}
EFI_STATUS EFIAPI PcdSet64(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value) {
  World::Current().firmware().Enter("PCD Set64", __builtin_return_address(0));
  return PcdDatabase::Current().MemberSet("Set64", Guid, TokenNumber, PcdType::kUint64, Value);
}
EFI_STATUS EFIAPI PcdSetBool(CONST EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value) {
  World::Current().firmware().Enter("PCD SetBool", __builtin_return_address(0));
  return PcdDatabase::Current().MemberSet("SetBool", Guid, TokenNumber, PcdType::kBool, Value);
}
EFI_STATUS EFIAPI PcdSetPtr(CONST EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer) {
  World::Current().firmware().Enter("PCD SetPtr", __builtin_return_address(0));
  // The size pointer is passed on without being read, because MemberSetPtr checks it for null and
  // may write the largest allowed size back through it.
  return PcdDatabase::Current().MemberSetPtr(Guid, TokenNumber, SizeOfBuffer, Buffer);
}
VOID EFIAPI PcdSetSku(UINTN SkuId) {
  World::Current().firmware().Enter("PCD SetSku", __builtin_return_address(0));
  PcdDatabase::Current().MemberSetSku(SkuId);
}

}  // namespace

const char *PcdTypeName(PcdType type) {
  switch (type) {
    case PcdType::kUint8: return "UINT8";
    case PcdType::kUint16: return "UINT16";
    case PcdType::kUint32: return "UINT32";
    case PcdType::kUint64: return "UINT64";
    case PcdType::kBool: return "BOOLEAN";
    case PcdType::kPointer: return "VOID*";
  }
  return "?";
}

// Orders keys by the raw bytes of the GUID, then by token. The order has no meaning beyond being
// consistent, which the lookups in entries_ need.
bool PcdDatabase::KeyLess::operator()(const Key &a, const Key &b) const {
  int order = std::memcmp(&a.first, &b.first, sizeof(EFI_GUID));
  return order != 0 ? order < 0 : a.second < b.second;
}

// The table holds plain functions with no object bound to them. They look up the database at call
// time, so a call through this table reaches the current world's database, whichever object the
// table belongs to.
PcdDatabase::PcdDatabase() {
  protocol_.SetSku = &PcdSetSku;
  protocol_.Get8 = &PcdGet8;
  protocol_.Get16 = &PcdGet16;
  protocol_.Get32 = &PcdGet32;
  protocol_.Get64 = &PcdGet64;
  protocol_.GetPtr = &PcdGetPtr;
  protocol_.GetBool = &PcdGetBool;
  protocol_.GetSize = &PcdGetSize;
  protocol_.Set8 = &PcdSet8;
  protocol_.Set16 = &PcdSet16;
  protocol_.Set32 = &PcdSet32;
  protocol_.Set64 = &PcdSet64;
  protocol_.SetPtr = &PcdSetPtr;
  protocol_.SetBool = &PcdSetBool;
}

PcdDatabase::~PcdDatabase() = default;

// Aborts instead of returning null, so the protocol functions can use the result unchecked.
PcdDatabase &PcdDatabase::Current() {
  PcdDatabase *database = World::Current().Find<PcdDatabase>();
  if (database == nullptr) {
    std::fprintf(stderr, "sim: EFI_PCD_PROTOCOL called in a world without a configuration database\n");
    std::abort();
  }
  return *database;
}

// ---- Contents ------------------------------------------------------------------------------

void PcdDatabase::SetNumber(const EFI_GUID &space, UINTN token, PcdType type, uint64_t value) {
  if (type == PcdType::kPointer) {
    std::fprintf(stderr, "sim: PcdDatabase::SetNumber with a pointer type\n");
    std::abort();
  }
  // Creates the entry or overwrites an existing one, even one of another type. Only type, sizes
  // and storage are replaced, so a refusal set earlier by RefuseWrites stays in force.
  Entry &entry = entries_[Key{space, token}];
  entry.type = type;
  entry.size = entry.max_size = SizeOf(type);
  entry.storage.assign(8, 0);
  // Stores the lowest byte first and drops bits beyond the type's width: 0x1234 as kUint16 becomes
  // 34 12, and 0x1FF as kUint8 becomes FF.
  for (size_t i = 0; i < entry.size; ++i) entry.storage[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The simulation's own read: unlike MemberGet it accepts a number of whatever width, reports no
// guest error and leaves no record in calls_. A result of 0 can also mean a missing token or a
// pointer value.
uint64_t PcdDatabase::Get64(const EFI_GUID &space, UINTN token) const {
  const Entry *entry = Find(space, token);
  if (entry == nullptr || entry->type == PcdType::kPointer) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < entry->size; ++i) value |= uint64_t(entry->storage[i]) << (8 * i);
  return value;
}

void PcdDatabase::SetBytes(const EFI_GUID &space, UINTN token, std::vector<uint8_t> bytes, size_t max_size) {
  Entry &entry = entries_[Key{space, token}];
  entry.type = PcdType::kPointer;
  entry.size = bytes.size();
  // The maximum is never below the initial length: 3 bytes with a max_size of 0 give a maximum of
  // 3.
  entry.max_size = std::max(max_size, bytes.size());
  // Storage is sized for the maximum at once, so MemberSetPtr can write in place and addresses
  // from GetPtr stay valid. The floor of 8 bytes gives even an empty value a real address.
  bytes.resize(std::max<size_t>(entry.max_size, 8), 0);
  // This replaces the buffer, so an address that GetPtr returned for the token's earlier value
  // must not be used afterwards.
  entry.storage = std::move(bytes);
}

void PcdDatabase::SetSize(const EFI_GUID &space, UINTN token, size_t size) {
  auto found = entries_.find(Key{space, token});
  if (found == entries_.end() || found->second.type != PcdType::kPointer || size > found->second.max_size) {
    std::fprintf(stderr, "sim: PcdDatabase::SetSize of a token that is no pointer value, or past its maximum\n");
    std::abort();
  }
  // Only the length changes. Growing it exposes what storage already holds there: zeros, or bytes
  // left from a longer earlier value.
  found->second.size = size;
}

// Copies the current length without the padding behind it. A missing token and an empty value both
// give an empty vector; Has tells them apart.
std::vector<uint8_t> PcdDatabase::Bytes(const EFI_GUID &space, UINTN token) const {
  const Entry *entry = Find(space, token);
  if (entry == nullptr) return {};
  return std::vector<uint8_t>(entry->storage.begin(), entry->storage.begin() + static_cast<ptrdiff_t>(entry->size));
}

bool PcdDatabase::Has(const EFI_GUID &space, UINTN token) const { return Find(space, token) != nullptr; }

void PcdDatabase::Remove(const EFI_GUID &space, UINTN token) { entries_.erase(Key{space, token}); }

// The token must exist first. The refusal affects MemberSet and MemberSetPtr, which return the
// given status; SetNumber, SetBytes and SetSize do not look at it.
void PcdDatabase::RefuseWrites(const EFI_GUID &space, UINTN token, bool refuse, EFI_STATUS status) {
  auto it = entries_.find(Key{space, token});
  if (it == entries_.end()) {
    std::fprintf(stderr, "sim: PcdDatabase::RefuseWrites for a token that does not exist\n");
    std::abort();
  }
  it->second.refuse = refuse;
  it->second.refuse_status = status;
}

void PcdDatabase::Install() {
  // A set handle_ marks the protocol as installed, which makes a second call do nothing.
  if (handle_ != nullptr) return;
  Firmware &firmware = World::Current().firmware();
  handle_ = firmware.NewHandle("PCD database");
  // The firmware is given the address of protocol_ inside this object, so the object has to stay
  // in place while guest code can call through it.
  firmware.InstallProtocol(&handle_, gEfiPcdProtocolGuid, &protocol_);
}

uint64_t PcdDatabase::LocateCalls() const { return World::Current().firmware().LocateProtocolCalls(gEfiPcdProtocolGuid); }

const PcdDatabase::Entry *PcdDatabase::Find(const EFI_GUID &space, UINTN token) const {
  auto it = entries_.find(Key{space, token});
  return it == entries_.end() ? nullptr : &it->second;
}

// ---- Members -------------------------------------------------------------------------------

void PcdDatabase::Error(std::string message) const { World::Current().GuestError("PCD", std::move(message)); }

// A null space is stored as an all-zero GUID, since the record holds the GUID by value.
void PcdDatabase::Record(const char *member, const EFI_GUID *space, UINTN token, uint64_t value, EFI_STATUS status) {
  calls_.push_back(PcdCall{member, space != nullptr ? *space : EFI_GUID{}, token, value, status});
}

// Shared first step of the Member methods. It has already reported the guest error when it returns
// null, so callers only choose their result and still record the call.
PcdDatabase::Entry *PcdDatabase::Lookup(const char *member, const EFI_GUID *space, UINTN token) {
  if (space == nullptr) {
    Error(std::string(member) + " with a null token space");
    return nullptr;
  }
  auto it = entries_.find(Key{*space, token});
  if (it == entries_.end()) {
    Error(std::string(member) + " of token " + TokenText(space, token) + ", which the database does not have");
    return nullptr;
  }
  return &it->second;
}

// The PCD getters have no status to return, so a bad call yields 0 plus a guest error and is
// recorded with EFI_SUCCESS. Types must match exactly: Get8 of a BOOLEAN token is an error
// although both are one byte wide.
uint64_t PcdDatabase::MemberGet(const char *member, const EFI_GUID *space, UINTN token, PcdType type) {
  Entry *entry = Lookup(member, space, token);
  uint64_t value = 0;
  if (entry != nullptr && entry->type != type) {
    Error(std::string(member) + " of token " + TokenText(space, token) + ", which is " + PcdTypeName(entry->type));
  } else if (entry != nullptr) {
    for (size_t i = 0; i < entry->size; ++i) value |= uint64_t(entry->storage[i]) << (8 * i);
  }
  Record(member, space, token, value, EFI_SUCCESS);
  return value;
}

void *PcdDatabase::MemberGetPtr(const EFI_GUID *space, UINTN token) {
  Entry *entry = Lookup("GetPtr", space, token);
  // Recorded ahead of the checks so that failing calls are listed too; the value is 0 in either
  // case and does not show the address returned.
  Record("GetPtr", space, token, 0, EFI_SUCCESS);
  if (entry == nullptr) return nullptr;
  if (entry->type != PcdType::kPointer) {
    Error("GetPtr of token " + TokenText(space, token) + ", which is " + PcdTypeName(entry->type));
    return nullptr;
  }
  // Guest code gets the live storage, not a copy, and therefore sees later SetPtr writes at the
  // same address.
  return entry->storage.data();
}

UINTN PcdDatabase::MemberGetSize(const EFI_GUID *space, UINTN token) {
  Entry *entry = Lookup("GetSize", space, token);
  // Gives the current length, not the maximum. The type is not checked, so a numeric token answers
  // with its width, such as 4 for a UINT32.
  UINTN size = entry != nullptr ? entry->size : 0;
  Record("GetSize", space, token, size, EFI_SUCCESS);
  return size;
}

// The checks run from the caller's mistakes to the configured failures: missing token, wrong type,
// refusal, then an injected fault. Fault injection is therefore consulted only for a write that
// would otherwise succeed, and a failure at any step leaves the stored value as it was.
EFI_STATUS PcdDatabase::MemberSet(const char *member, const EFI_GUID *space, UINTN token, PcdType type,
                                  uint64_t value) {
  Entry *entry = Lookup(member, space, token);
  EFI_STATUS status = EFI_SUCCESS;
  if (entry == nullptr) {
    status = EFI_NOT_FOUND;
  } else if (entry->type != type) {
    Error(std::string(member) + " of token " + TokenText(space, token) + ", which is " + PcdTypeName(entry->type));
    status = EFI_INVALID_PARAMETER;
  } else if (entry->refuse) {
    status = entry->refuse_status;
  } else if (EFI_STATUS failed = World::Current().firmware().faults().Fail(
                 FaultSite::kPcdSet, "", [&] { return std::string(member) + " " + TokenText(space, token); })) {
    // The fault status itself served as the condition: EFI_SUCCESS is zero, so no fault falls
    // through to the write below.
    status = failed;
  } else {
    for (size_t i = 0; i < entry->size; ++i) entry->storage[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  // The value the caller passed is recorded even when the write failed; status tells whether it
  // was stored.
  Record(member, space, token, value, status);
  return status;
}

EFI_STATUS PcdDatabase::MemberSetPtr(const EFI_GUID *space, UINTN token, UINTN *size, const void *buffer) {
  Entry *entry = Lookup("SetPtr", space, token);
  EFI_STATUS status = EFI_SUCCESS;
  if (entry == nullptr) {
    // Lookup has already reported this case as a guest error.
    status = EFI_NOT_FOUND;
  } else if (entry->type != PcdType::kPointer || size == nullptr || (buffer == nullptr && *size != 0)) {
    Error("SetPtr of token " + TokenText(space, token) + " with a bad type, size or buffer");
    status = EFI_INVALID_PARAMETER;
  } else if (*size > entry->max_size) {
    // The caller learns the largest size the token takes.
    *size = entry->max_size;
    // Asking for too much is not reported as a guest error, since a caller may do it to learn the
    // limit. With a maximum of 16, a *size of 20 comes back as 16, the stored value stays, and the
    // record below shows 16.
    status = EFI_INVALID_PARAMETER;
  } else if (entry->refuse) {
    status = entry->refuse_status;
  } else {
    // A size of 0 may come with a null buffer, which must not reach memcpy. A shorter value leaves
    // old bytes behind it in storage, and entry->size hides them from Bytes.
    if (*size != 0) std::memcpy(entry->storage.data(), buffer, *size);
    entry->size = *size;
  }
  Record("SetPtr", space, token, size != nullptr ? *size : 0, status);
  return status;
}

// Tells how many bytes can be accessed from address to the end of the storage that contains it, or
// 0 if no entry does. Padding past the current length counts: 6 bytes into a 16-byte storage gives
// 10.
uint64_t PcdDatabase::BytesFrom(uint64_t address) const {
  for (const auto &[key, entry] : entries_) {
    auto start = reinterpret_cast<uint64_t>(entry.storage.data());
    // Testing address >= start first keeps the subtraction from wrapping for addresses below the
    // storage.
    if (address >= start && address - start < entry.storage.size()) return entry.storage.size() - (address - start);
  }
  return 0;
}

}  // namespace sim
