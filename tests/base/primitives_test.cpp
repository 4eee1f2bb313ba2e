// The base primitives, called in a loaded image.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/guids.h"
#include "tests/support/fixture.h"
#include "tests/support/guard_page.h"

namespace {

using CopyFn = VOID *(*)(VOID *, CONST VOID *, UINT64);
using CompareFn = INT64 (*)(CONST VOID *, CONST VOID *, UINT64);
using ZeroFn = VOID *(*)(VOID *, UINT64);
using FillFn = VOID *(*)(VOID *, UINT64, UINT8);
using AsciiCompareFn = INT64 (*)(CONST CHAR8 *, CONST CHAR8 *, UINT64);

// Loads the library image for each test and calls its routines by symbol name. The constructor
// sets the two table pointers itself, so the pool and event routines work on the simulated
// firmware that the tests later inspect.
class PrimitivesTest : public test::WorldTest {
 protected:
  PrimitivesTest() : image_(Load({.path = sim::ImagePath("library")})) {
    // What the image entry records first, so the pool and notification routines can run.
    *image_.Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = firmware().system_table();
    *image_.Variable<EFI_BOOT_SERVICES *>("mBootServices") = firmware().boot_services();
  }
  // F is the caller's statement of the routine's signature. The lookup gets nothing but the name,
  // so a wrong type still compiles and shows up only as a bad call.
  template <class F>
  F Fn(const char *name) {
    return image_.Function<F>(name);
  }
  sim::LoadedImage &image_;
};

// Overlapping copies end up as if copied through a temporary buffer, for every length and
// distance in a small range, in both directions.
TEST_F(PrimitivesTest, MemoryCopyHandlesOverlapLikeATemporaryBuffer) {
  // The highest block ends at 12 + 20 = 32, so the 40-byte buffer keeps at least eight bytes
  // behind it that must stay as they were.
  auto copy = Fn<CopyFn>("MemoryCopy");
  for (size_t length = 0; length <= 20; ++length) {
    for (size_t from = 0; from <= 12; ++from) {
      for (size_t to = 0; to <= 12; ++to) {
        std::array<uint8_t, 40> buffer, expected;
        // The values 1 to 40 are all different, so a byte that lands in the wrong place or is read
        // after being overwritten cannot look right.
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i + 1);
        expected = buffer;
        // The source is taken out before anything is written, which makes the expected result
        // independent of the copy direction.
        std::vector<uint8_t> temporary(buffer.begin() + from, buffer.begin() + from + length);
        std::copy(temporary.begin(), temporary.end(), expected.begin() + to);
        EXPECT_EQ(copy(buffer.data() + to, buffer.data() + from, length), buffer.data() + to);
        ASSERT_EQ(buffer, expected) << "length " << length << " from " << from << " to " << to;
      }
    }
  }
}

// Forward copies and zero fills of every length up to a few words plus a page, at every
// alignment of both ends: exactly the block's bytes change. The word moves and the byte tail
// meet at length % 8, so every remainder is covered at every offset.
TEST_F(PrimitivesTest, CopyAndZeroWriteExactlyTheirBlockAtEveryAlignmentAndTail) {
  auto copy = Fn<CopyFn>("MemoryCopy");
  auto zero = Fn<ZeroFn>("MemoryZero");
  std::vector<size_t> lengths;
  for (size_t length = 1; length <= 40; ++length) lengths.push_back(length);
  // 4096 is a whole number of words; 4095 and 4103 leave a tail of seven bytes, 4097 a tail of
  // one.
  for (size_t length : {4095u, 4096u, 4097u, 4103u}) lengths.push_back(length);
  // The furthest block ends at 7 + 4103 = 4110, so 4200 bytes leave room to notice a write past
  // the end.
  std::vector<uint8_t> source(4200), destination(4200), expected(4200);
  // The factor 7 is odd, so the pattern repeats only after 256 bytes and a copy shifted by a few
  // bytes does not match.
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 3);
  for (size_t length : lengths) {
    for (size_t from = 0; from < 8; ++from) {
      for (size_t to = 0; to < 8; ++to) {
        std::fill(destination.begin(), destination.end(), 0xEE);
        expected = destination;
        std::copy_n(source.begin() + from, length, expected.begin() + to);
        EXPECT_EQ(copy(destination.data() + to, source.data() + from, length), destination.data() + to);
        ASSERT_EQ(destination, expected) << "copy of " << length << " from +" << from << " to +" << to;
      }
      // The zero check reuses the result of the last copy, the one to offset 7, as its background:
      // expected gets zeros in the block and keeps the other bytes.
      std::fill(expected.begin() + from, expected.begin() + from + length, 0);
      destination = expected;
      // The block is filled with 0xEE first, so each zero found in it afterwards was written by
      // MemoryZero. Comparing the whole vectors also covers the bytes around the block.
      std::fill(destination.begin() + from, destination.begin() + from + length, 0xEE);
      EXPECT_EQ(zero(destination.data() + from, length), destination.data() + from);
      ASSERT_EQ(destination, expected) << "zero of " << length << " at +" << from;
    }
  }
}

// Long overlapping copies in both directions, at distances below, at and above one word.
TEST_F(PrimitivesTest, LongOverlappingCopiesMatchACopyThroughATemporaryBuffer) {
  auto copy = Fn<CopyFn>("MemoryCopy");
  for (size_t distance : {1u, 7u, 8u, 9u, 64u, 1000u}) {
    for (bool upward : {true, false}) {
      std::vector<uint8_t> buffer(6000);
      for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 13 + 5);
      // Upward means the destination lies above the source. Each distance is smaller than the 4099
      // bytes copied, so the blocks always overlap, and the length leaves a tail of three bytes
      // after 512 words. The highest end is 100 + 1000 + 4099 = 5199, inside the 6000-byte buffer.
      const size_t length = 4099, from = upward ? 100 : 100 + distance, to = upward ? 100 + distance : 100;
      std::vector<uint8_t> expected = buffer;
      std::vector<uint8_t> temporary(buffer.begin() + from, buffer.begin() + from + length);
      std::copy(temporary.begin(), temporary.end(), expected.begin() + to);
      copy(buffer.data() + to, buffer.data() + from, length);
      ASSERT_EQ(buffer, expected) << "distance " << distance << (upward ? " upward" : " downward");
      // The backward copy sets the direction flag for itself only: the caller finds it clear.
      EXPECT_EQ(__builtin_ia32_readeflags_u64() & (1u << 10), 0u);
    }
  }
}

// Each block lies against a page without access, at the start of its page (a read before it
// faults) or at its end (a read past it faults), in all four pairings and so at every alignment
// of one block against the other: a comparison reads nothing outside either block, for every
// length up to a few words, equal or with the first difference at every position.
TEST_F(PrimitivesTest, MemoryCompareFindsTheFirstDifferenceAndReadsOnlyTheBlocks) {
  auto compare = Fn<CompareFn>("MemoryCompare");
  test::FencedPage left_page, right_page;
  for (bool left_at_start : {false, true}) {
    for (bool right_at_start : {false, true}) {
      for (size_t length = 1; length <= 33; ++length) {
        SCOPED_TRACE(testing::Message() << "left at " << (left_at_start ? "start" : "end") << ", right at "
                                        << (right_at_start ? "start" : "end") << ", length " << length);
        uint8_t *left = left_at_start ? left_page.AtStart() : left_page.AtEnd(length);
        uint8_t *right = right_at_start ? right_page.AtStart() : right_page.AtEnd(length);
        for (size_t i = 0; i < length; ++i) left[i] = right[i] = uint8_t(0x30 + i);
        EXPECT_EQ(compare(left, right, length), 0);
        for (size_t at = 0; at < length; ++at) {
          right[at] = 0xF0;
          EXPECT_EQ(compare(left, right, length), INT64(left[at]) - 0xF0) << "at " << at;
          EXPECT_EQ(compare(right, left, length), 0xF0 - INT64(left[at])) << "at " << at;
          // A later difference does not hide an earlier one.
          if (at + 1 < length) {
            left[length - 1] ^= 0x0F;
            EXPECT_EQ(compare(left, right, length), INT64(left[at]) - 0xF0) << "at " << at;
            left[length - 1] ^= 0x0F;
          }
          right[at] = left[at];
        }
      }
    }
  }
}

// The calls the compiler emits: memcpy, memmove and memcmp are the primitives themselves (no
// second copy), and memset stores its value into exactly its bytes.
TEST_F(PrimitivesTest, CompilerCallsReachThePrimitives) {
  EXPECT_EQ(image_.Symbol("memcpy"), image_.Symbol("MemoryCopy"));
  EXPECT_EQ(image_.Symbol("memmove"), image_.Symbol("MemoryCopy"));
  EXPECT_EQ(image_.Symbol("memcmp"), image_.Symbol("MemoryCompare"));
  // The same routine is called here with C's int result, so the sign has to hold in the low 32
  // bits: 3 - 0xFF = -252 must arrive as a negative int.
  auto compare = Fn<int (*)(const void *, const void *, size_t)>("memcmp");
  const uint8_t low[] = {1, 2, 3}, high[] = {1, 2, 0xFF};
  EXPECT_LT(compare(low, high, 3), 0);
  EXPECT_GT(compare(high, low, 3), 0);
  EXPECT_EQ(compare(low, high, 2), 0);
  auto set = Fn<void *(*)(void *, int, size_t)>("memset");
  for (size_t length : {0u, 1u, 9u, 300u}) {
    // One guard byte of 0x11 lies on each side of the block. For length 0 the buffer is just these
    // two, and both must survive.
    std::vector<uint8_t> buffer(length + 2, 0x11);
    // memset takes an int but stores it as an unsigned char, so 0x1A7 must be written as 0xA7.
    EXPECT_EQ(set(buffer.data() + 1, 0x1A7, length), buffer.data() + 1);
    std::vector<uint8_t> expected(length + 2, 0xA7);
    expected.front() = expected.back() = 0x11;
    EXPECT_EQ(buffer, expected) << length;
  }
}

// With a length of zero, null pointers are valid arguments: the writing routines return the null
// destination and the comparison reports equality.
TEST_F(PrimitivesTest, ZeroLengthTouchesNoMemory) {
  EXPECT_EQ(Fn<CopyFn>("MemoryCopy")(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(Fn<CompareFn>("MemoryCompare")(nullptr, nullptr, 0), 0);
  EXPECT_EQ(Fn<ZeroFn>("MemoryZero")(nullptr, 0), nullptr);
  EXPECT_EQ(Fn<FillFn>("MemoryFill")(nullptr, 0, 0xAA), nullptr);
  // A block compared with itself is equal without being read: this pointer is not readable.
  auto *unreadable = reinterpret_cast<const void *>(uintptr_t(8));
  EXPECT_EQ(Fn<CompareFn>("MemoryCompare")(unreadable, unreadable, 64), 0);
}

// One comparison over left.size() bytes, so right must hold at least as many. The result is the
// exact value expected.
struct CompareCase {
  std::vector<uint8_t> left, right;
  INT64 result;
};

// Bytes count as unsigned: 0xFF against 0x00 gives 255, where signed bytes would give -1. The
// first differing pair decides alone: {9, 0, 0} against {1, 0, 7} gives 9 - 1 = 8, whatever
// follows.
TEST_F(PrimitivesTest, MemoryCompareGivesTheFirstDifferenceUnsigned) {
  auto compare = Fn<CompareFn>("MemoryCompare");
  const CompareCase cases[] = {
      {{0x41, 0x42}, {0x41, 0x43}, -1}, {{0xFF}, {0x00}, 255},         {{0x00}, {0xFF}, -255},
      {{1, 2, 3}, {1, 2, 3}, 0},        {{9, 0, 0}, {1, 0, 7}, 8},     {{1, 2, 9}, {1, 2, 3}, 6},
  };
  for (const CompareCase &c : cases) EXPECT_EQ(compare(c.left.data(), c.right.data(), c.left.size()), c.result);
}

TEST_F(PrimitivesTest, ZeroAndFillWriteExactlyTheirBytes) {
  for (size_t length : {1u, 7u, 8u, 9u, 23u}) {
    // The block sits between two guard bytes of 0x55. Lengths 7, 8 and 9 lie around one word, and
    // 23 is two words plus a tail of seven.
    std::vector<uint8_t> buffer(length + 2, 0x55);
    Fn<ZeroFn>("MemoryZero")(buffer.data() + 1, length);
    EXPECT_EQ(buffer.front(), 0x55);
    EXPECT_EQ(buffer.back(), 0x55);
    for (size_t i = 1; i <= length; ++i) EXPECT_EQ(buffer[i], 0);
    // The fill runs over the block just zeroed, so each 0xA5 found must have been stored by this
    // call.
    Fn<FillFn>("MemoryFill")(buffer.data() + 1, length, 0xA5);
    for (size_t i = 1; i <= length; ++i) EXPECT_EQ(buffer[i], 0xA5);
    EXPECT_EQ(buffer.back(), 0x55);
  }
}

// One bounded comparison: at most count characters of the two strings take part, and just the sign
// of the result is laid down.
struct AsciiCase {
  const char *first;
  const char *second;
  UINT64 count;
  int sign;  // -1, 0, 1
};

// AsciiSize counts the NUL, so "eng" has size 4. In the comparison a string that ends early is the
// smaller one: "en" and "eng" agree over two characters, but over three the NUL meets 'g' and the
// result is negative.
TEST_F(PrimitivesTest, AsciiSizeAndCompare) {
  auto size = Fn<UINT64 (*)(CONST CHAR8 *)>("AsciiSize");
  EXPECT_EQ(size(""), 1u);
  EXPECT_EQ(size("eng"), 4u);

  auto compare = Fn<AsciiCompareFn>("AsciiCompareN");
  const AsciiCase cases[] = {
      {"en", "eng", 2, 0},   {"en", "eng", 3, -1},  {"eng", "en", 3, 1},  {"abc", "xyz", 0, 0},
      {"\xE9", "e", 1, -1},  // bytes above 0x7F compare as negative
      {"abc", "abd", 2, 0},  {"abc", "abd", 3, -1}, {"", "", 5, 0},
  };
  for (const AsciiCase &c : cases) {
    INT64 result = compare(c.first, c.second, c.count);
    // Reduces the result to -1, 0 or 1, so the test does not depend on its magnitude.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.first << " vs " << c.second << " over " << c.count;
  }
}

TEST_F(PrimitivesTest, UnalignedLoadsStoresAndGuids) {
  alignas(8) uint8_t bytes[16] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
  // The three bytes 11 22 33 form the low 24 bits, lowest address first. The 0x44 behind them must
  // not appear in the top byte.
  EXPECT_EQ(Fn<UINT32 (*)(CONST VOID *)>("LoadLe24")(bytes + 1), 0x332211u);
  EXPECT_EQ(Fn<UINT64 (*)(CONST VOID *)>("LoadLe64")(bytes + 3), 0xAA99887766554433ull);
  // The store returns the value it was given and covers bytes 5 to 12; the checks below find its
  // low byte first and its high byte last.
  EXPECT_EQ(Fn<UINT64 (*)(VOID *, UINT64)>("StoreLe64")(bytes + 5, 0x0102030405060708ull), 0x0102030405060708ull);
  EXPECT_EQ(bytes[5], 0x08);
  EXPECT_EQ(bytes[12], 0x01);

  // One byte more than a GUID, so the copy can start at an odd distance from the array's start.
  uint8_t storage[17];
  auto *copy = reinterpret_cast<EFI_GUID *>(storage + 1);  // any alignment
  Fn<EFI_GUID *(*)(EFI_GUID *, CONST EFI_GUID *)>("GuidCopy")(copy, &gChipsetServicesProtocolGuid);
  EXPECT_EQ(std::memcmp(copy, &gChipsetServicesProtocolGuid, 16), 0);
  auto equal = Fn<BOOLEAN (*)(CONST EFI_GUID *, CONST EFI_GUID *)>("GuidEqual");
  EXPECT_EQ(equal(copy, &gChipsetServicesProtocolGuid), TRUE);
  // storage[16] is the last byte of the GUID copy, so here the halves differ in the second one
  // alone.
  storage[16] ^= 1;
  EXPECT_EQ(equal(copy, &gChipsetServicesProtocolGuid), FALSE);
  // Now the first byte is changed and the last one restored, which leaves a difference in the
  // first half alone. A comparison that looked at one half would fail one of the two checks.
  storage[1] ^= 1;
  storage[16] ^= 1;
  EXPECT_EQ(equal(copy, &gChipsetServicesProtocolGuid), FALSE);

  auto multiply = Fn<UINT64 (*)(UINT64, UINT32)>("Multiply64x32");
  // 0x100000001 times 0xFFFFFFFF is 0xFFFFFFFF00000000 + 0xFFFFFFFF, which fills the 64 bits
  // exactly without overflow, so both halves of the first factor must contribute.
  EXPECT_EQ(multiply(0x1'0000'0001ull, 0xFFFFFFFFu), 0xFFFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(multiply(0xFFFF'FFFF'FFFF'FFFFull, 2), 0xFFFF'FFFF'FFFF'FFFEull) << "the low 64 bits";
  EXPECT_EQ(multiply(1'600'000, 1000), 1'600'000'000ull);
}

// The eight bytes of a load, a store or a GUID half end where a page without access begins: a
// routine that touches a ninth byte faults instead of passing.
TEST_F(PrimitivesTest, LoadsStoresAndGuidsTouchOnlyTheirBytes) {
  const uint8_t eight[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  test::GuardedBytes load(eight, sizeof eight);
  EXPECT_EQ(Fn<UINT64 (*)(CONST VOID *)>("LoadLe64")(load.data()), 0x8877665544332211ull);
  // Just three bytes are readable here, so a 24-bit load done as one 32-bit read would fault.
  test::GuardedBytes three(eight, 3);
  EXPECT_EQ(Fn<UINT32 (*)(CONST VOID *)>("LoadLe24")(three.data()), 0x332211u);
  test::GuardedBytes store(eight, sizeof eight);
  Fn<UINT64 (*)(VOID *, UINT64)>("StoreLe64")(store.data(), 0x0102030405060708ull);
  EXPECT_EQ(store.data()[0], 0x08);
  EXPECT_EQ(store.data()[7], 0x01);

  test::GuardedBytes guid(&gChipsetServicesProtocolGuid, sizeof(EFI_GUID));
  auto equal = Fn<BOOLEAN (*)(CONST EFI_GUID *, CONST EFI_GUID *)>("GuidEqual");
  const auto *guarded = reinterpret_cast<const EFI_GUID *>(guid.data());
  // The guarded GUID is passed once as each argument, because the routine might overread either
  // side.
  EXPECT_EQ(equal(guarded, &gChipsetServicesProtocolGuid), TRUE);
  EXPECT_EQ(equal(&gChipsetServicesProtocolGuid, guarded), TRUE);
  const uint8_t zeros[sizeof(EFI_GUID)] = {};
  // The destination starts as zeros, so the match below can only come from the copy. Source and
  // destination both end at a guard.
  test::GuardedBytes destination(zeros, sizeof zeros);
  Fn<EFI_GUID *(*)(EFI_GUID *, CONST EFI_GUID *)>("GuidCopy")(reinterpret_cast<EFI_GUID *>(destination.data()), guarded);
  EXPECT_EQ(std::memcmp(destination.data(), &gChipsetServicesProtocolGuid, sizeof(EFI_GUID)), 0);
}

// Covers success and failure of the pool routines: a zeroed block, its pool type and its release,
// then null from both allocators while the service fails, and a working copy once the fault is
// cleared.
TEST_F(PrimitivesTest, PoolRoutinesTouchNothingWhenTheServiceFails) {
  auto zeroed = Fn<VOID *(*)(UINT64)>("PoolAllocateZeroed");
  auto copy = Fn<VOID *(*)(UINT64, CONST VOID *)>("PoolAllocateCopy");
  auto release = Fn<VOID (*)(VOID *)>("PoolRelease");

  auto *block = static_cast<uint8_t *>(zeroed(24));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(firmware().memory().FindPool(block)->type, EfiBootServicesData);
  release(block);
  // The release must have reached the firmware's pool service: no block may remain recorded under
  // this image's name.
  EXPECT_TRUE(firmware().memory().LivePool(image_.name()).empty());

  // The fault stays in force until Clear, so it hits both allocation calls that follow.
  firmware().faults().pool_allocation.FailEvery();
  EXPECT_EQ(zeroed(24), nullptr);
  // The source is not read on failure: this pointer is not readable.
  EXPECT_EQ(copy(24, reinterpret_cast<const void *>(uintptr_t(8))), nullptr);
  firmware().faults().pool_allocation.Clear();
  const char text[] = "copied";
  // sizeof text includes the NUL, so the duplicate is a complete string for the comparison below.
  auto *duplicate = static_cast<char *>(copy(sizeof text, text));
  ASSERT_NE(duplicate, nullptr);
  EXPECT_STREQ(duplicate, text);
  release(duplicate);
}

// The context is the address of the test's counter. The function carries EFIAPI because it is
// called as an event notification, with the UEFI calling convention.
VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

TEST_F(PrimitivesTest, ProtocolNotificationRunsOnceAtOnceAndOnEveryInstall) {
  int runs = 0;
  VOID *registration = nullptr;
  auto create = Fn<EFI_EVENT (*)(CONST EFI_GUID *, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, VOID **)>(
      "CreateProtocolNotification");
  EFI_EVENT event = create(&gPlatformSettingsProtocolGuid, TPL_NOTIFY, CountNotify, &runs, &registration);
  EXPECT_NE(event, nullptr);
  EXPECT_EQ(runs, 1) << "runs during the call, though the protocol is absent";
  // A signal event at the caller's TPL, registered under the caller's key.
  const sim::EventRecord *record = firmware().FindEvent(event);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(record->notify_tpl, TPL_NOTIFY);
  EXPECT_EQ(record->context, &runs);
  EXPECT_EQ(registration, event) << "the simulator's key is the event";
  // Static, so the installed addresses remain valid while the fixture is taken down after the test
  // body. The test needs just the addresses, not the values.
  static int interfaces[2];
  // Two separate handles are used because one handle can carry a given protocol only once. One run
  // during the call plus one for each install makes three.
  EFI_HANDLE first = nullptr, second = nullptr;
  firmware().InstallProtocol(&first, gPlatformSettingsProtocolGuid, &interfaces[0]);
  firmware().InstallProtocol(&second, gPlatformSettingsProtocolGuid, &interfaces[1]);
  EXPECT_EQ(runs, 3);
}

// An event service that answers with a status of the test's choosing and never hands an event out;
// what is registered or signalled after it is counted.
EFI_STATUS g_create_event_answer = EFI_SUCCESS;
int g_event_uses = 0;
EFI_STATUS EFIAPI CreateNoEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *) { return g_create_event_answer; }
EFI_STATUS EFIAPI CountRegisterProtocolNotify(CONST EFI_GUID *, EFI_EVENT, VOID **) {
  ++g_event_uses;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CountSignalEvent(EFI_EVENT) {
  ++g_event_uses;
  return EFI_SUCCESS;
}

// Without an event, whatever status came with it, nothing is registered or signalled.
TEST_F(PrimitivesTest, ProtocolNotificationWithoutAnEventRegistersAndSignalsNothing) {
  auto create = Fn<EFI_EVENT (*)(CONST EFI_GUID *, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, VOID **)>(
      "CreateProtocolNotification");
  EFI_BOOT_SERVICES *bs = firmware().boot_services();
  const EFI_BOOT_SERVICES saved = *bs;
  bs->CreateEvent = CreateNoEvent;
  bs->RegisterProtocolNotify = CountRegisterProtocolNotify;
  bs->SignalEvent = CountSignalEvent;
  for (EFI_STATUS answer : {EFI_OUT_OF_RESOURCES, EFI_SUCCESS}) {
    SCOPED_TRACE(answer);
    g_create_event_answer = answer;
    g_event_uses = 0;
    int runs = 0;
    VOID *registration = nullptr;
    EXPECT_EQ(create(&gPlatformSettingsProtocolGuid, TPL_NOTIFY, CountNotify, &runs, &registration), nullptr);
    EXPECT_EQ(g_event_uses, 0);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(registration, nullptr);
  }
  bs->CreateEvent = saved.CreateEvent;
  bs->RegisterProtocolNotify = saved.RegisterProtocolNotify;
  bs->SignalEvent = saved.SignalEvent;
}

// A register block that answers with its offset pattern and remembers writes.
class ScratchRegisters : public sim::Device {
 public:
  std::string_view Name() const override { return "scratch"; }
  // Puts the bytes together with the lowest offset in the low bits: with the test's pattern, a
  // two-byte read at offset 4 joins 0xA4 and 0xA5 to 0xA5A4.
  uint64_t Read(uint64_t offset, unsigned width) override {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= uint64_t(bytes[offset + i]) << (8 * i);
    return v;
  }
  // The mirror of Read: the low byte goes to the lowest offset, so a value written is read back
  // unchanged at the same width.
  void Write(uint64_t offset, unsigned width, uint64_t value) override {
    for (unsigned i = 0; i < width; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
  }
  void Reset() override {}
  // Read and Write index this array directly, so offset plus width must stay within 64, the size
  // of the memory window the test maps.
  std::array<uint8_t, 64> bytes{};
};

TEST_F(PrimitivesTest, RegisterRoutinesMakeExactlyOneAccessOfTheirWidth) {
  auto &scratch = world().AddDevice<ScratchRegisters>();
  constexpr uint64_t kBase = 0xFED00000;
  world().bus().MapMemory(kBase, 64, scratch);
  for (int i = 0; i < 64; ++i) scratch.bytes[i] = uint8_t(0xA0 + i);

  // The trace is compared from this point on. An access made by a routine below that is not listed
  // in expected changes the count and fails the test.
  size_t mark = world().trace().Mark();
  EXPECT_EQ(Fn<UINT8 (*)(UINT64)>("RegRead8")(kBase + 3), 0xA3);
  EXPECT_EQ(Fn<UINT16 (*)(UINT64)>("RegRead16")(kBase + 4), 0xA5A4);
  EXPECT_EQ(Fn<UINT32 (*)(UINT64)>("RegRead32")(kBase + 8), 0xABAAA9A8u);
  EXPECT_EQ(Fn<UINT16 (*)(UINT64, UINT16)>("RegWrite16")(kBase + 12, 0x1234), 0x1234);
  EXPECT_EQ(Fn<UINT32 (*)(UINT64, UINT32)>("RegWrite32")(kBase + 16, 0xCAFEF00Du), 0xCAFEF00Du);
  // An OR takes two accesses, a read and a write. It works on the 0x1234 written above: 0x1234 |
  // 0x0101 = 0x1335, which is also its return value.
  EXPECT_EQ(Fn<UINT16 (*)(UINT64, UINT16)>("RegOr16")(kBase + 12, 0x0101), 0x1335);

  EXPECT_EQ(Fn<UINT8 (*)(UINT64, UINT8)>("RegWrite8")(kBase + 21, 0x5E), 0x5E);

  // The configuration read adds the 0xE0000000 base to the offset the caller formed.
  world().AddPciFunction<sim::PciFunction>(sim::PciAddress{2, 3, 4}, "function", 0x8086, 0x0F34, 0x0C0320);
  // The offset is bus << 20, device << 15, function << 12, plus the register. Registers 0x0A and
  // 0x0B hold the subclass and base class, so class code 0x0C0320 reads as 0x0C03.
  EXPECT_EQ(Fn<UINT16 (*)(UINT64)>("PcieConfigRead16")((2ull << 20) + (3ull << 15) + (4ull << 12) + 0x0A), 0x0C03);

  // The same device now also answers in I/O space. Port 0x408 is its offset 8, hence the value
  // that the 32-bit memory read returned.
  world().bus().MapIo(0x400, 0x10, scratch);
  EXPECT_EQ(Fn<UINT32 (*)(UINT16)>("PortRead32")(0x408), 0xABAAA9A8u);

  auto accesses = world().trace().Since(mark);
  // One trace entry, listed in the order of the calls above. The address space defaults to memory,
  // so just the port read has to name its own.
  struct Expected {
    bool write;
    uint8_t width;
    uint64_t address;
    uint64_t value;
    sim::AddressSpace space = sim::AddressSpace::kMemory;
  };
  const Expected expected[] = {{false, 1, kBase + 3, 0xA3},
                               {false, 2, kBase + 4, 0xA5A4},
                               {false, 4, kBase + 8, 0xABAAA9A8},
                               {true, 2, kBase + 12, 0x1234},
                               {true, 4, kBase + 16, 0xCAFEF00D},
                               {false, 2, kBase + 12, 0x1234},
                               {true, 2, kBase + 12, 0x1335},
                               {true, 1, kBase + 21, 0x5E},
                               {false, 2, 0xE0000000 + (2 << 20) + (3 << 15) + (4 << 12) + 0x0A, 0x0C03},
                               {false, 4, 0x408, 0xABAAA9A8, sim::AddressSpace::kIo}};
  // An assertion rather than an expectation, because the loop below indexes expected by the number
  // of recorded accesses.
  ASSERT_EQ(accesses.size(), std::size(expected));
  for (size_t i = 0; i < accesses.size(); ++i) {
    EXPECT_EQ(accesses[i].IsWrite(), expected[i].write) << i;
    EXPECT_EQ(accesses[i].width, expected[i].width) << i;
    EXPECT_EQ(accesses[i].address, expected[i].address) << i;
    EXPECT_EQ(accesses[i].value, expected[i].value) << i;
    EXPECT_EQ(accesses[i].space, expected[i].space) << i;
  }
  EXPECT_EQ(scratch.bytes[21], 0x5E);
}

// The first entry with the GUID among the first NumberOfTableEntries entries, or null and
// EFI_NOT_FOUND; whatever the out-parameter held before is overwritten.
TEST_F(PrimitivesTest, FindConfigurationTableSearchesTheCountedEntriesOnly) {
  // The two GUIDs differ in their last digit only, so a search that compared less than the whole
  // GUID would accept the wrong entry.
  constexpr EFI_GUID kWanted = MakeGuid("11111111-2222-4333-8444-555555555555");
  constexpr EFI_GUID kOther = MakeGuid("11111111-2222-4333-8444-555555555556");
  static int first, second;
  EFI_CONFIGURATION_TABLE entries[] = {{kOther, &second}, {kWanted, &first}, {kWanted, &second}};
  // A local copy of the system table, so each case can set its array and count without changing
  // the firmware's own table. The image's pointer has to go back to the firmware's table before
  // this copy goes out of scope.
  EFI_SYSTEM_TABLE system_table = *firmware().system_table();
  *image_.Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = &system_table;
  auto find = Fn<EFI_STATUS (*)(CONST EFI_GUID *, VOID **)>("FindConfigurationTable");

  const struct {
    EFI_CONFIGURATION_TABLE *array;
    UINTN count;
    EFI_GUID guid;
    EFI_STATUS status;
    void *table;
  } cases[] = {
      {entries, 3, kWanted, EFI_SUCCESS, &first},          // the first of two matches
      {entries, 1, kWanted, EFI_NOT_FOUND, nullptr},       // a match beyond the count is not seen
      {entries + 1, 1, kWanted, EFI_SUCCESS, &first},      // a match in the only entry
      {entries, 3, gEfiDxeServicesTableGuid, EFI_NOT_FOUND, nullptr},
      {nullptr, 0, kWanted, EFI_NOT_FOUND, nullptr},       // an empty array is not read
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " entries");
    system_table.ConfigurationTable = c.array;
    system_table.NumberOfTableEntries = c.count;
    // Starts out non-null, so the null expected in the failing cases must have been written by the
    // routine.
    void *table = &second;
    EXPECT_EQ(find(&c.guid, &table), c.status);
    EXPECT_EQ(table, c.table);
  }
  *image_.Variable<EFI_SYSTEM_TABLE *>("mSystemTable") = firmware().system_table();
}

}  // namespace
