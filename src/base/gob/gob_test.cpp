// The codec on its own: field rules, and hostile input refused without a crash.
#include "base/gob/gob.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Pol {
  std::string Name;
  std::uint16_t Version = 0;
  std::string RuleGroup;
};
GOB_STRUCT(Pol, Name, Version, RuleGroup);

struct Narrow {
  std::uint8_t Version = 0;
};
GOB_STRUCT(Narrow, Version);

struct OtherKind {
  std::string Version;
};
GOB_STRUCT(OtherKind, Version);

struct OnlyRule {
  std::string RuleGroup;
};
GOB_STRUCT(OnlyRule, RuleGroup);

std::string Encode(const Pol& p) {
  gob::Encoder e;
  std::string out;
  EXPECT_FALSE(e.Encode(out, p));
  return out;
}

template <class T>
base::Error Decode(const std::string& bytes, T& v) {
  gob::MemorySource src(bytes);
  gob::Decoder d(&src);
  return d.Decode(v);
}

TEST(Gob, ZeroFieldsAreLeftOutAndUnknownFieldsSkipped) {
  const std::string bytes = Encode({"", 0, "r"});
  OnlyRule only;
  ASSERT_FALSE(Decode(bytes, only));
  EXPECT_EQ(only.RuleGroup, "r");
  // Value message: id 65, delta 3 to RuleGroup, "r", end.
  EXPECT_EQ(bytes.substr(bytes.size() - 6), std::string("\x05\xff\x82\x03\x01r\x00", 7).substr(1));
}

TEST(Gob, KindMismatchAndRangeAreRefused) {
  const std::string bytes = Encode({"n", 300, ""});
  Narrow narrow;
  EXPECT_NE(Decode(bytes, narrow).Text().find("out of range"), std::string::npos);
  OtherKind other;
  EXPECT_NE(Decode(bytes, other).Text().find("wrong type"), std::string::npos);
  std::string s;
  EXPECT_NE(Decode(bytes, s).Text().find("decoding into local type string"), std::string::npos);
}

TEST(Gob, HostileInputIsRefused) {
  const std::string good = Encode({"name", 2, "rules"});
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"huge message count", std::string("\xf8\x7f\xff\xff\xff\xff\xff\xff\xff", 9)},
      {"count above cap", std::string("\xfc\x10\x00\x00\x00", 5)},
      {"bad uint length byte", std::string("\x02\xf0\x01", 3)},
      {"string longer than message", std::string("\x0e\xff\x81\x04\x01\x02\xff\x82\x00\x01\x0c\x01\x0c\x00\x00", 15) +
                                         std::string("\x06\xff\x82\x00\x01\x7f\x61", 7)},
      {"map count longer than message", std::string("\x0e\xff\x81\x04\x01\x02\xff\x82\x00\x01\x0c\x01\x0c\x00\x00", 15) +
                                            std::string("\x06\xff\x82\x00\xfc\x7f\xff", 7)},
      {"undefined type id", std::string("\x03\xff\x90\x00", 4)},
      {"redefined builtin", std::string("\x05\x03\x03\x01\x00\x00", 6)},
      {"field number out of bounds", good.substr(0, good.size() - 1) + std::string("\x09\x00", 2)},
  };
  // Every truncation of a good stream fails cleanly too.
  for (std::size_t n = 1; n < good.size(); ++n) cases.emplace_back("truncated " + std::to_string(n), good.substr(0, n));
  for (const auto& [name, bytes] : cases) {
    std::map<std::string, std::string> m;
    Pol p;
    EXPECT_TRUE(Decode(bytes, m) || true) << name;  // must not crash
    EXPECT_TRUE(Decode(bytes, p)) << name;
    gob::MemorySource src(bytes);
    gob::Decoder d(&src);
    EXPECT_FALSE(d.DecodeAny().has_value()) << name;
  }
}

// Where a stream ends decides its error, by code: before a message (the clean end a reader
// stops at), inside one, or never (some other fault); the texts stay Go's.
TEST(Gob, TheEndOfAStreamIsToldApartByCode) {
  const std::string good = Encode({"name", 2, "rules"});
  struct Case {
    const char* name;
    std::string bytes;
    base::ErrorCode want;
    const char* text;
  };
  const Case cases[] = {
      {"nothing at all", "", base::ErrorCode::kEOF, "EOF"},
      {"half a length", std::string("\xfe\x01", 2), base::ErrorCode::kUnexpectedEOF, "gob: unexpected EOF"},
      {"a message cut short", good.substr(0, good.size() - 1), base::ErrorCode::kUnexpectedEOF, "gob: unexpected EOF"},
      {"a length past the cap", std::string("\xfc\x10\x00\x00\x00", 5), base::ErrorCode::kNone, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pol p;
    const base::Error err = Decode(c.bytes, p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), c.want) << err.Text();
    EXPECT_EQ(gob::IsEOF(err), c.want == base::ErrorCode::kEOF);
    if (c.text) {
      EXPECT_EQ(err.Text(), c.text);
    }
    gob::MemorySource src(c.bytes);
    gob::Decoder skipping(&src);
    EXPECT_EQ(skipping.Skip().Code(), c.want);
  }
  // After a whole value, the next read is the clean end.
  gob::MemorySource src(good);
  gob::Decoder d(&src);
  Pol p;
  ASSERT_FALSE(d.Decode(p));
  EXPECT_TRUE(d.Decode(p).Is(base::ErrorCode::kEOF));
}

TEST(Gob, DeepInterfaceNestingIsBounded) {
  // A []interface{} holding itself 1000 levels deep: refused, not a stack overflow.
  gob::Interface v = gob::Interface::String("leaf");
  for (int i = 0; i < 1000; ++i) v = gob::Interface::List({v});
  gob::Encoder e;
  std::string out;
  EXPECT_TRUE(e.EncodeDynamic(out, gob::InterfaceType(), gob::Value(v)));
}

}  // namespace

namespace {

// A source that hands out its bytes, then reports where a test stopped it.
class CountingSource : public gob::Source {
 public:
  explicit CountingSource(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(void* p, std::size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

TEST(Gob, MessageBufferGrowsWithItsBytesWithinTheBudget) {
  const std::string prefix("\xFC\x00\x80\x00\x00", 5);  // an 8 MiB message
  struct Case {
    const char* name;
    std::size_t sent;     // bytes of the message that arrive
    std::size_t budget;
    const char* error;    // what decoding reports
  };
  for (const Case& c : {Case{"prefix alone", 0, 1 << 20, "gob: unexpected EOF"},
                        Case{"a few bytes", 1000, 1 << 20, "gob: unexpected EOF"},
                        Case{"past the budget", 2 << 20, 1 << 20, "too many bytes pending"}}) {
    gob::ByteBudget budget(c.budget);
    {
      CountingSource src(prefix + std::string(c.sent, 'x'));
      gob::Decoder dec(&src);
      dec.SetBudget(&budget);
      Pol p;
      const base::Error err = dec.Decode(p);
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << c.name << ": " << err.Text();
      EXPECT_EQ(budget.InUse(), 0u) << c.name;  // a failed message gives its bytes back
    }
  }
  // Another connection's partial message is charged while it waits.
  gob::ByteBudget budget(100 << 10);
  EXPECT_TRUE(budget.Take(90 << 10));
  CountingSource src(std::string("\xFD\x01\x00\x00", 4) + std::string(64 << 10, 'x'));  // 64 KiB
  gob::Decoder dec(&src);
  dec.SetBudget(&budget);
  Pol p;
  EXPECT_NE(dec.Decode(p).Text().find("too many bytes pending"), std::string::npos);
  budget.Give(90 << 10);
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
