// The platform configuration database and the PI EFI_PCD_PROTOCOL that publishes it. Values are
// named by token space and token number and are typed: numbers of 1, 2, 4 or 8 bytes, booleans,
// and pointer values (a byte buffer with its current and maximum size). The database lives in
// host memory owned by this component, so GetPtr hands out a stable pointer into it, as the real
// database hands out a pointer into its own storage.
//
// The protocol is installed only when a board (or a test) calls Install(), so it can come late or
// never. A read of a token that does not exist, or with the wrong type, is a guest error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/protocols/pcd.h"
#include "sim/world.h"

namespace sim {

enum class PcdType : uint8_t { kUint8, kUint16, kUint32, kUint64, kBool, kPointer };

struct PcdCall {
  std::string member;  // "Get64", "GetPtr", "GetSize", "Set64", ...
  EFI_GUID space;
  UINTN token;
  uint64_t value;      // value written, or the numeric value read
  EFI_STATUS status;   // of a Set member; EFI_SUCCESS for the getters
};

class PcdDatabase : public Component {
 public:
  PcdDatabase();
  ~PcdDatabase() override;
  PcdDatabase(const PcdDatabase &) = delete;
  PcdDatabase &operator=(const PcdDatabase &) = delete;

  // ---- Contents (board and test access, never counted as calls).
  void Set64(const EFI_GUID &space, UINTN token, uint64_t value) { SetNumber(space, token, PcdType::kUint64, value); }
  uint64_t Get64(const EFI_GUID &space, UINTN token) const;
  void SetNumber(const EFI_GUID &space, UINTN token, PcdType type, uint64_t value);
  // A pointer value. `max_size` is what SetPtr may grow it to (at least the size of `bytes`).
  void SetBytes(const EFI_GUID &space, UINTN token, std::vector<uint8_t> bytes, size_t max_size = 0);
  std::vector<uint8_t> Bytes(const EFI_GUID &space, UINTN token) const;
  // Makes a pointer value `size` bytes long (at most its maximum), the storage behind it left as
  // it is, as a real database leaves it when a value shrinks: what lies past a value's size is
  // not part of it.
  void SetSize(const EFI_GUID &space, UINTN token, size_t size);
  bool Has(const EFI_GUID &space, UINTN token) const;
  void Remove(const EFI_GUID &space, UINTN token);

  // Set members for this token fail with `status` and change nothing.
  void RefuseWrites(const EFI_GUID &space, UINTN token, bool refuse = true,
                    EFI_STATUS status = EFI_WRITE_PROTECTED);

  // Installs EFI_PCD_PROTOCOL on a handle of its own. Once only.
  void Install();
  bool installed() const { return handle_ != nullptr; }
  EFI_HANDLE handle() const { return handle_; }
  EFI_PCD_PROTOCOL *protocol() { return &protocol_; }

  // Every member call the images made, in order.
  const std::vector<PcdCall> &calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // LocateProtocol calls the images made for EFI_PCD_PROTOCOL.
  uint64_t LocateCalls() const;
  // How many bytes from `address` on lie in one value's storage as GetPtr hands it out; 0 outside.
  uint64_t BytesFrom(uint64_t address) const;

  // Used by the EFIAPI members.
  static PcdDatabase &Current();
  uint64_t MemberGet(const char *member, const EFI_GUID *space, UINTN token, PcdType type);
  void *MemberGetPtr(const EFI_GUID *space, UINTN token);
  UINTN MemberGetSize(const EFI_GUID *space, UINTN token);
  EFI_STATUS MemberSet(const char *member, const EFI_GUID *space, UINTN token, PcdType type, uint64_t value);
  EFI_STATUS MemberSetPtr(const EFI_GUID *space, UINTN token, UINTN *size, const void *buffer);
  void MemberSetSku(UINTN sku) { sku_ = sku; }

 private:
  struct Entry {
    PcdType type = PcdType::kUint64;
    std::vector<uint8_t> storage;  // never smaller than 8 bytes, so GetPtr is never null
    size_t size = 0;
    size_t max_size = 0;
    bool refuse = false;
    EFI_STATUS refuse_status = EFI_WRITE_PROTECTED;
  };
  using Key = std::pair<EFI_GUID, UINTN>;
  struct KeyLess {
    bool operator()(const Key &a, const Key &b) const;
  };

  Entry *Lookup(const char *member, const EFI_GUID *space, UINTN token);
  const Entry *Find(const EFI_GUID &space, UINTN token) const;
  void Record(const char *member, const EFI_GUID *space, UINTN token, uint64_t value, EFI_STATUS status);
  void Error(std::string message) const;

  std::map<Key, Entry, KeyLess> entries_;
  std::vector<PcdCall> calls_;
  EFI_PCD_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  UINTN sku_ = 0;
};

const char *PcdTypeName(PcdType type);

}  // namespace sim
