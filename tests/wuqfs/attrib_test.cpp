// The velmark.kbpstat record views and low-level attribute functions on a wuqfs mount.
#include "clients/jex/agents/platform/volfmt.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "mount_env.h"
#include "shared/qlog/qlog.h"

namespace platform_test {
namespace {

using namespace agents;

// The extended attribute that holds the record, both in its 336-byte stored form and in the
// shorter views written back.
constexpr const char* kKbpstat = "velmark.kbpstat";

// A 336-byte stored record as the file system would give it, with recognisable bytes
// everywhere, info mask 0 and attribute word `word`.
std::string CraftedRecord(std::uint64_t word, std::uint16_t version = 2) {
  std::string r(336, '\0');
  // The filler bytes 0x40 to 0x7f are non-zero and differ from their neighbours, so bytes copied
  // through unchanged can be told apart from zeroed or shifted ones.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>(0x40 + i % 64);
  r[0] = '\xff';
  r[1] = '\xfe';
  r[2] = static_cast<char>(version);
  r[3] = 0;
  // Byte 8 holds the info mask and byte 16 the attribute word, both little-endian.
  PutLe64(r, 8, 0);
  PutLe64(r, 16, word);
  return r;
}

class AttribTest : public MountTest {
 protected:
  // Creates a file on VOL1 and returns its full path.
  std::string NewFile(const std::string& name, const std::string& data = "data") {
    std::string path = vol_ + "/" + name;
    WriteFile(path, data);
    return path;
  }
  // Makes the mount answer reads of velmark.kbpstat on /VOL1/<rel> with the hex-encoded record
  // instead of the real one.
  void Serve(const std::string& rel, const std::string& record) {
    ASSERT_FALSE(mount_->Control("value /VOL1/" + rel + " velmark.kbpstat " + Hex(record)));
  }
};

// Starting from a 336-byte version-2 record, SetMigrateBit writes a 112-byte version-1 view. The
// info mask becomes 1, the word 0x2 | 0x400000 = 0x400002 and the mask at 24 0x400000. Reserved
// bytes 4 to 7 and bytes 32 to 111 are copied as read.
TEST_F(AttribTest, SetMigrateBitWritesTheViewAsReadWithOnlyMaskWordAndHeaderChanged) {
  std::string f = NewFile("f");
  std::string stored = CraftedRecord(0x2);
  Serve("f", stored);
  Record("f", kKbpstat);
  ASSERT_FALSE(SetMigrateBit(f, true));

  std::string w = Written("f", kKbpstat);
  ASSERT_EQ(w.size(), 112u);
  EXPECT_EQ(w.substr(0, 4), std::string("\xff\xfe\x01\x00", 4));
  EXPECT_EQ(Le64(w, 8), 0x1u);
  EXPECT_EQ(Le64(w, 16), 0x400002u);
  EXPECT_EQ(Le64(w, 24), 0x400000u);
  EXPECT_EQ(w.substr(4, 4), stored.substr(4, 4));      // reserved as read
  EXPECT_EQ(w.substr(32, 80), stored.substr(32, 80));  // ids, sizes, times as read
}

// Each writer touches one bit: migrate 0x400000, hidden 0x2, immediate purge 0x10000. For example,
// 0x410002 with purge reset gives 0x400002. IsHiddenBitSet must agree with bit 0x2 of the result.
TEST_F(AttribTest, ViewWritersChangeOnlyTheirBit) {
  struct Case {
    const char* name;
    std::function<base::Error(const std::string&)> call;
    std::int32_t before, after;
  } cases[] = {
      {"migrate on", [](auto& p) { return SetMigrateBit(p, true); }, 0x10002, 0x410002},
      {"migrate off", [](auto& p) { return SetMigrateBit(p, false); }, 0x410002, 0x10002},
      {"hidden on", [](auto& p) { return SetHiddenBit(p, true); }, 0x400000, 0x400002},
      {"hidden off", [](auto& p) { return SetHiddenBit(p, false); }, 0x400003, 0x400001},
      {"purge off", [](auto& p) { return ReSetImmediatePurgeProperty(p); }, 0x410002, 0x400002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pointer difference gives each case its own file name.
    std::string f = NewFile(std::string("v_") + std::to_string(&c - cases));
    ASSERT_FALSE(setStatXattr(f.c_str(), c.before));
    ASSERT_FALSE(c.call(f));
    EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), c.after);
    auto hidden = IsHiddenBitSet(f);
    ASSERT_TRUE(hidden);
    EXPECT_EQ(*hidden, (c.after & 0x2) != 0);
  }
}

// With getxattr failing with ENODATA, every view function stops at the size query and returns that
// errno. The integer reader returns -1.
TEST_F(AttribTest, MissingAttributeFailsEveryViewFunctionAtTheSizeStep) {
  std::string f = NewFile("f");
  ASSERT_FALSE(mount_->Control("fail getxattr /VOL1/f ENODATA name=velmark.kbpstat"));
  std::string log = mount_->Root() + "/agent.log";
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  // Sends error-level log lines to a file on the mount so the messages can be searched afterwards.
  qlog::QlogInit({.File = fd, .Level = "error", .Component = ""});

  EXPECT_EQ(SetMigrateBit(f, true).Errno(), ENODATA);
  EXPECT_EQ(SetHiddenBit(f, true).Errno(), ENODATA);
  EXPECT_EQ(ReSetImmediatePurgeProperty(f).Errno(), ENODATA);
  EXPECT_EQ(IsHiddenBitSet(f).error().Errno(), ENODATA);
  EXPECT_EQ(GetCreateTime(f).error().Errno(), ENODATA);
  EXPECT_EQ(SetCreateTime(f, 5).Errno(), ENODATA);
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), -1);

  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Could not get size of xattr velmark.kbpstat from file " + f + ", error = "), std::string::npos)
      << text;
  EXPECT_NE(text.find("IsPathMatchingMigrationCriteria: Could not get size of xattr velmark.kbpstat from file " + f),
            std::string::npos)
      << text;
}

// A 100-byte record is shorter than the 112-byte view, so decoding fails with "unexpected EOF". A
// 112-byte record still fails the 180-byte create-time view, and no write is ever issued.
TEST_F(AttribTest, ShortRecordFailsAtDecodeAndNothingIsWritten) {
  std::string f = NewFile("f");
  Serve("f", CraftedRecord(0x2).substr(0, 100));
  Record("f", kKbpstat);
  EXPECT_EQ(SetMigrateBit(f, true).Text(), "unexpected EOF");
  EXPECT_EQ(SetHiddenBit(f, false).Text(), "unexpected EOF");
  auto hidden = IsHiddenBitSet(f);
  EXPECT_FALSE(hidden);
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), -1);

  Serve("f", CraftedRecord(0x2).substr(0, 112));  // long enough for 112, not for 180
  EXPECT_EQ(SetCreateTime(f, 99).Text(), "unexpected EOF");
  EXPECT_EQ(GetCreateTime(f).error().Text(), "unexpected EOF");
  EXPECT_EQ(Written("f", kKbpstat), "");
}

// The low-level writers always write a full 336-byte version-1 record, zero from byte 32 on. An
// argument of -1 means no word: info, word and mask are 0. RemoveReadOnlyProperty turns 0x60023
// into 0x22. 0x80000001 is stored with the upper 32 bits zero.
TEST_F(AttribTest, LowLevelWriterRecords) {
  struct Case {
    const char* name;
    base::Error (*fn)(const char*, std::int32_t);
    std::int32_t a;
    std::uint64_t info, word, mask;
  } cases[] = {
      {"no attribute word", setStatXattr, -1, 0, 0, 0},
      {"word as given", setStatXattr, 0x400002, 1, 0x400002, 0xFFFFFFFF},
      {"high bit not sign-extended", setStatXattr, static_cast<std::int32_t>(0x80000001), 1, 0x80000001, 0xFFFFFFFF},
      {"read-only bits cleared", RemoveReadOnlyProperty, 0x60023, 1, 0x22, 0xFFFFFFFF},
      {"read-only of nothing", RemoveReadOnlyProperty, -1, 0, 0, 0},
      {"purge added", SetImmediatePurgeProperty, 0x400000, 1, 0x410000, 0xFFFFFFFF},
      {"purge of nothing", SetImmediatePurgeProperty, -1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = "w" + std::to_string(&c - cases);
    std::string f = NewFile(rel);
    Record(rel, kKbpstat);
    ASSERT_FALSE(c.fn(f.c_str(), c.a));
    std::string w = Written(rel, kKbpstat);
    ASSERT_EQ(w.size(), 336u);
    EXPECT_EQ(w.substr(0, 8), std::string("\xff\xfe\x01\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(Le64(w, 8), c.info);
    EXPECT_EQ(Le64(w, 16), c.word);
    EXPECT_EQ(Le64(w, 24), c.mask);
    EXPECT_EQ(w.substr(32), std::string(304, '\0'));
  }
}

TEST_F(AttribTest, SetStatXattrCreatesTheAttributeWhenReplaceFindsNone) {
  std::string f = NewFile("f");
  // The first setxattr fails with ENODATA once. setStatXattr then creates the attribute and the
  // value reads back.
  ASSERT_FALSE(mount_->Control("fail setxattr /VOL1/f ENODATA name=velmark.kbpstat count=1"));
  EXPECT_FALSE(setStatXattr(f.c_str(), 0x2));
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), 0x2);
  ASSERT_FALSE(mount_->Control("fail setxattr /VOL1/f EIO name=velmark.kbpstat count=1"));
  const base::Error err = setStatXattr(f.c_str(), 0x0);
  EXPECT_EQ(err.Errno(), EIO);
  // An EIO failure is passed back with its errno and the path in the text.
  EXPECT_EQ(err.Text(), "setxattr " + f + ": input/output error");
}

// A stored record of version 1 is refused, and so is a 337-byte one. Only the low 32 bits of the
// word are returned. A word of all ones reads as -1, the same as a failure.
TEST_F(AttribTest, ReaderRefusesOtherVersionsSizesAndAllBitsWord) {
  std::string f = NewFile("f");
  Serve("f", CraftedRecord(0x2, 1));
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), -1);
  Serve("f", CraftedRecord(0x2) + "x");
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), -1);
  Serve("f", CraftedRecord(0x1234567800000002ull));
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), 0x2);  // low 32 bits only
  // Drops the served values so the attribute written next is the one read.
  ASSERT_FALSE(mount_->Control("clear"));
  ASSERT_FALSE(setStatXattr(f.c_str(), -1));
  // A record written with -1 has info mask 0 and reads as 0.
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), 0);
  std::string all = std::string(112, '\0');
  all[0] = '\xff', all[1] = '\xfe', all[2] = 1;
  PutLe64(all, 8, 1);
  PutLe64(all, 16, 0xFFFFFFFF);
  PutLe64(all, 24, 0xFFFFFFFF);
  ASSERT_EQ(setxattr(f.c_str(), kKbpstat, all.data(), all.size(), 0), 0);
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), -1);  // indistinguishable from a failure
}

// SetCreateTime writes a 180-byte view that sets info bit 0x2, keeps the mask at 24 and puts the
// time at 88. Bytes 96 onward are copied from the record as read.
TEST_F(AttribTest, CreateTimeRoundTripsAndSetCreateTimeWritesTheWideViewWithReplace) {
  std::string f = NewFile("f"), g = NewFile("g");
  ASSERT_FALSE(SetCreateTime(f, 1234567890));
  auto t = GetCreateTime(f);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 1234567890u);

  Record("g", kKbpstat);
  std::string before = Get(g, kKbpstat);
  ASSERT_FALSE(SetCreateTime(g, *t));
  std::string w = Written("g", kKbpstat);
  ASSERT_EQ(w.size(), 180u);
  EXPECT_EQ(w.substr(0, 4), std::string("\xff\xfe\x01\x00", 4));
  EXPECT_EQ(Le64(w, 8), Le64(before, 8) | 0x2);
  EXPECT_EQ(Le64(w, 24), Le64(before, 24));  // attribute mask as read
  EXPECT_EQ(Le64(w, 88), 1234567890u);
  EXPECT_EQ(w.substr(96), before.substr(96, 84));
  EXPECT_EQ(Le64(Get(g, kKbpstat), 88), 1234567890u);
}

TEST_F(AttribTest, ReadOnlyFileRecordIsRewrittenAndReadOnlyRemoved) {
  std::string f = NewFile("f");
  // Sets read-only bits 0x60001 with hidden 0x2; the unlink after it must then fail.
  ASSERT_FALSE(setStatXattr(f.c_str(), 0x60001 | 0x2));
  EXPECT_EQ(unlink(f.c_str()), -1);
  ASSERT_FALSE(SetMigrateBit(f, true));
  ASSERT_FALSE(SetCreateTime(f, 42));
  // The view writers still work on the read-only file: 0x60003 | 0x400000 = 0x460003.
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), 0x460003);
  std::int32_t a = GetExtendedAttributeValue(f.c_str());
  ASSERT_FALSE(RemoveReadOnlyProperty(f.c_str(), a));
  ASSERT_FALSE(SetMigrateBit(f, false));
  // After read-only and migrate are cleared only hidden 0x2 remains, the create time survives and
  // the unlink succeeds.
  EXPECT_EQ(GetExtendedAttributeValue(f.c_str()), 0x2);
  EXPECT_EQ(*GetCreateTime(f), 42u);
  EXPECT_EQ(unlink(f.c_str()), 0);
}

// No error for the volume folder or a file on it, an error for a folder outside the volume and
// ENOENT for a missing path.
TEST_F(AttribTest, CheckIfWUQFileSystemPath) {
  EXPECT_FALSE(CheckIfWUQFileSystemPath(vol_.c_str()));
  std::string f = NewFile("f");
  EXPECT_FALSE(CheckIfWUQFileSystemPath(f.c_str()));
  EXPECT_TRUE(CheckIfWUQFileSystemPath(mount_->Root().c_str()));  // an ordinary folder
  EXPECT_EQ(CheckIfWUQFileSystemPath((vol_ + "/missing").c_str()).Errno(), ENOENT);
}

}  // namespace
}  // namespace platform_test
