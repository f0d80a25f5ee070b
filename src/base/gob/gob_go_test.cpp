// The codec against Go's own encoding/gob (testbed/gopeer): golden bytes both ways, and a
// differential round trip through C++ of a stream that covers every kind of value.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/gob/gob.h"
#include "base/rpc/records.h"

namespace gobtest {

// Plain struct used as the dynamic value in the iface_inner case.
struct Inner {
  gob::GoInt A;
  std::string B;
  bool operator==(const Inner&) const = default;
};
GOB_STRUCT(Inner, A, B);

// Struct with an interface field, encoded in every iface_ case.
struct Holder {
  gob::GoInt X;
  gob::Interface I;
  bool operator==(const Holder&) const = default;
};
GOB_STRUCT(Holder, X, I);

struct WithOpaque {  // the self-encoded field When is left out: it must be skipped
  std::string Name;
  gob::GoInt After;
};
GOB_STRUCT(WithOpaque, Name, After);

// Holds a field of each kind the stream can carry, including nested structs, a list of structs,
// and interface values alone, in a slice and in a map. The round-trip test fills it from the
// peer's stream.
struct AllKinds {
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  bool Flag = false;
  std::string Text;
  std::vector<std::uint8_t> Raw;
  std::vector<std::string> Names;
  std::vector<std::vector<std::int64_t>> Grid;
  std::array<std::int32_t, 3> Triple{};
  std::map<std::string, std::int64_t> Counts;
  std::map<std::int32_t, std::string> ByNum;
  Inner Nest;
  std::vector<Inner> Nests;
  gob::Interface Any;
  std::vector<gob::Interface> Anys;
  std::map<std::string, gob::Interface> Meta;
};
GOB_STRUCT(AllKinds, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64, Flag, Text, Raw, Names, Grid, Triple, Counts,
           ByNum, Nest, Nests, Any, Anys, Meta);

// A struct with no fields, whose definition leaves the field list out.
struct Empty {
  bool operator==(const Empty&) const = default;
};
GOB_STRUCT_NAMED(Empty, "", "struct {}");

}  // namespace gobtest

namespace {

using namespace gobtest;

// Runs the Go peer with args, feeding input through a temporary file named after the process id
// and merging stderr into the output. A non-zero exit is prefixed to the output, so a comparison
// with expected hex or ok fails and shows the peer's message. A failed popen gives an empty
// string.
std::string GoPeer(const std::string& args, const std::string& input = "") {
  const std::string in_path = testing::TempDir() + "/gopeer_in_" + std::to_string(::getpid());
  if (FILE* f = std::fopen(in_path.c_str(), "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  std::string cmd = std::string(KIV_GOPEER) + " " + args + " < " + in_path + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int rc = ::pclose(p);
    if (rc != 0) out = "exit " + std::to_string(rc) + ": " + out;
  }
  std::remove(in_path.c_str());
  return out;
}

// Lowercase hex, two digits per byte, so the bytes 0x0e 0xff become 0eff.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Reverse of Hex. It reads whole pairs only, so a trailing odd digit is dropped, and std::stoi
// throws on a pair that is not hex.
std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// A new Encoder per value numbers types from 65 and sends every definition again, as a fresh Go
// process does.
template <class T>
std::string EncodeFresh(const T& v) {
  gob::Encoder enc;
  std::string out;
  EXPECT_FALSE(enc.Encode(out, v));
  return out;
}

// Decodes only the first value of the stream.
template <class T>
T DecodeAll(const std::string& bytes) {
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  T v{};
  base::Error err = dec.Decode(v);
  EXPECT_FALSE(err) << err.Text();
  return v;
}

// A RunID of 1<<40 needs several bytes in the integer encoding instead of one.
rpc::Lmq2AgentJob Job() {
  rpc::Lmq2AgentJob j;
  j.RunID = 1ULL << 40;
  j.Instance = 3;
  j.TierId = 77;
  j.PrimaryVolume = "vol1";
  j.Policy = {"nightly", 2, R"({"components":[]})"};
  j.PolicyType = 1;
  j.Epoch = "e-9";
  return j;
}

// The name selects the case that the peer produces under golden and checks under decode.
struct GoldenCase {
  std::string name;
  std::function<std::string()> encode;                 // C++ encoding on a fresh stream
  std::function<void(const std::string&)> check_decode;  // decodes Go's bytes, checks the value
};

// Each lambda holds its own copy of value. Without eq, the decoded value is compared with
// operator==; types without a usable one pass a field-by-field predicate.
template <class T>
GoldenCase Case(std::string name, T value, std::function<bool(const T&, const T&)> eq = nullptr) {
  return GoldenCase{name, [value] { return EncodeFresh(value); },
                    [value, eq, name](const std::string& bytes) {
                      T got = DecodeAll<T>(bytes);
                      if (eq) {
                        EXPECT_TRUE(eq(got, value)) << name;
                      } else {
                        EXPECT_TRUE(got == value) << name;
                      }
                    }};
}

// Compares RPCResp field by field.
bool SameResp(const rpc::RPCResp& a, const rpc::RPCResp& b) {
  return a.Err == b.Err && a.HttpErrorCode == b.HttpErrorCode && a.HttpOrigErr == b.HttpOrigErr &&
         a.HttpErrorMessage == b.HttpErrorMessage && a.HttpRespCode == b.HttpRespCode && a.JsonBytes == b.JsonBytes;
}

// Compares the fields that Job sets, plus ShadowVolume, which both sides leave at its default.
bool SameJob(const rpc::Lmq2AgentJob& a, const rpc::Lmq2AgentJob& b) {
  return a.RunID == b.RunID && a.Instance == b.Instance && a.TierId == b.TierId && a.PrimaryVolume == b.PrimaryVolume &&
         a.Policy.Name == b.Policy.Name && a.Policy.Version == b.Policy.Version &&
         a.Policy.RuleGroup == b.Policy.RuleGroup && a.PolicyType == b.PolicyType &&
         a.ShadowVolume == b.ShadowVolume && a.Epoch == b.Epoch;
}

std::vector<GoldenCase> Cases() {
  using SS = std::map<std::string, std::string>;
  rpc::RPCResp json;
  json.HttpRespCode = 200;
  const std::string payload = R"({"runId":5,"status":"running"})";
  json.JsonBytes.assign(payload.begin(), payload.end());
  rpc::RPCResp fixed16;
  fixed16.Err = true;
  fixed16.HttpErrorCode = "ErrQmvAgentIncorrectJobData";
  fixed16.HttpErrorMessage = "Job already running on agent.";
  fixed16.HttpRespCode = 400;
  rpc::AgtKivInfo cfg;
  cfg.Agi.Version = 1;
  cfg.Agi.AllowDataInSecure = "no";
  cfg.Asi.Version = 1;
  cfg.Asi.GatewayServers = {"gw1:443"};
  cfg.Asi.AgtPort = "65300";
  cfg.Asi.Throttleduration = -1;
  cfg.Asi.LogLvl = "Debug";
  // Compares only the fields that cfg sets.
  auto same_cfg = [](const rpc::AgtKivInfo& a, const rpc::AgtKivInfo& b) {
    return a.Agi.Version == b.Agi.Version && a.Agi.AllowDataInSecure == b.Agi.AllowDataInSecure &&
           a.Asi.GatewayServers == b.Asi.GatewayServers && a.Asi.AgtPort == b.Asi.AgtPort &&
           a.Asi.Throttleduration == b.Asi.Throttleduration && a.Asi.LogLvl == b.Asi.LogLvl;
  };
  // Compares chunk lists element by element on ChunkID, Offset and Hash.
  auto same_chunks = [](const std::vector<rpc::ChunkInfoArr>& a, const std::vector<rpc::ChunkInfoArr>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].ChunkID != b[i].ChunkID || a[i].Offset != b[i].Offset || a[i].Hash != b[i].Hash) return false;
    }
    return true;
  };
  auto same_holder = [](const Holder& a, const Holder& b) { return a.X == b.X && a.I == b.I; };
  // A dynamic Inner under the name main.Inner, its field values 3 and z given by position.
  Holder inner{2, {"main.Inner", gob::StaticRef(gob::TypeOf<Inner>()),
                   gob::Value(gob::Value::Fields{{gob::Value(std::int64_t{3}), gob::Value("z")}})}};
  // The report_ strings sit at length boundaries: 127 bytes keeps a one-byte string length, while
  // 128 and 200 need the multi-byte form. In all three the whole message passes 127 bytes, so
  // WriteMessage writes a multi-byte count. -129 and (1<<63)+5 need multi-byte integers, the
  // latter above the signed range.
  return {
      Case<SS>("report_ab", {{"a", "b"}}),
      Case<SS>("report_empty", {}),
      Case<SS>("report_127", {{"k", std::string(127, 'p')}}),
      Case<SS>("report_128", {{std::string(128, 'k'), "v"}}),
      Case<SS>("report_200", {{"f", "/" + std::string(198, 'd') + "/"}}),
      Case<bool>("bool", true),
      Case<std::int64_t>("int", -129),
      Case<std::uint64_t>("uint", (1ULL << 63) + 5),
      Case<double>("float", 3.25),
      Case<std::string>("string", "h\xc3\xa9llo"),
      Case<std::vector<std::uint8_t>>("bytes", {0, 1, 255}),
      Case<std::vector<std::string>>("strings", {"a", "", "c"}),
      Case<std::vector<std::vector<std::string>>>("grid", {{"x"}, {}, {"y", "z"}}),
      Case<std::array<std::int32_t, 3>>("triple", {1, -2, 3}),
      Case<rpc::Lmq2AgentJob>("job", Job(), SameJob),
      Case<rpc::RPCResp>("resp_zero", {}, SameResp),
      Case<rpc::RPCResp>("resp_json", json, SameResp),
      Case<rpc::RPCResp>("resp_fixed16", fixed16, SameResp),
      Case<rpc::StopInfo>("stopinfo", {42}, [](auto& a, auto& b) { return a.RunID == b.RunID; }),
      Case<rpc::RunInfo>("runinfo", {42, 7},
                         [](auto& a, auto& b) { return a.RunID == b.RunID && a.Instance == b.Instance; }),
      Case<rpc::CBVRemove>("cbvremove", {"vol2"}, [](auto& a, auto& b) { return a.Volume == b.Volume; }),
      Case<rpc::AgtKivInfo>("agtkivinfo", cfg, same_cfg),
      Case<std::vector<rpc::ChunkInfoArr>>("chunks", {{"c1", 0, "h1"}, {"c2", 4194304, ""}}, same_chunks),
      Case<Holder>("iface_string", {1, gob::Interface::String("x")}, same_holder),
      Case<Holder>("iface_inner", inner, same_holder),
      Case<Holder>("iface_map",
                   {0, gob::Interface::Map({{"k", gob::Interface::Map({{"n", gob::Interface::Bool(true)}})}})},
                   same_holder),
      Case<Holder>("iface_nil", {5, {}}, same_holder),
      Case<Empty>("empty_struct", {}, [](auto&, auto&) { return true; }),
  };
}

TEST(GobAgainstGo, CppWritesTheBytesGoWrites) {
  for (const GoldenCase& c : Cases()) {
    // Peer output ends in newlines that the hex of the C++ bytes lacks, so they are trimmed before
    // comparing.
    std::string go = GoPeer("golden " + c.name);
    while (!go.empty() && go.back() == '\n') go.pop_back();
    EXPECT_EQ(Hex(c.encode()), go) << c.name;
  }
}

TEST(GobAgainstGo, CppDecodesWhatGoWrites) {
  for (const GoldenCase& c : Cases()) {
    // Only the first line of the peer output is read as hex.
    std::string go = GoPeer("golden " + c.name);
    c.check_decode(Unhex(go.substr(0, go.find('\n'))));
  }
}

TEST(GobAgainstGo, GoDecodesWhatCppWrites) {
  for (const GoldenCase& c : Cases()) {
    // The peer is given the C++ bytes as hex and must answer ok for each case.
    EXPECT_EQ(GoPeer("decode " + c.name, Hex(c.encode())), "ok\n") << c.name;
  }
}

TEST(GobAgainstGo, SelfEncodedFieldIsSkipped) {
  // Decoding into WithOpaque drops the self-encoded field but still reads After, the field behind
  // it. Decoding the same bytes as a run-time value keeps that field as opaque bytes. A fresh
  // Encoder must then write the stream back byte for byte.
  std::string go = GoPeer("golden opaque");
  WithOpaque w = DecodeAll<WithOpaque>(Unhex(go.substr(0, go.find('\n'))));
  EXPECT_EQ(w.Name, "n");
  EXPECT_EQ(w.After, 9);
  // Kept whole when decoded as a value of any type, and written back as Go wrote it.
  std::string bytes = Unhex(go.substr(0, go.find('\n')));
  gob::MemorySource src(bytes);
  gob::Decoder dec(&src);
  auto any = dec.DecodeAny();
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  gob::Encoder enc;
  std::string out;
  ASSERT_FALSE(enc.EncodeDynamic(out, any->type.get(), any->value));
  EXPECT_EQ(Hex(out), Hex(bytes));
}

// Go writes a stream of every case and of values covering every kind; C++ decodes each
// into its C++ type and writes it again on one stream; Go decodes that and compares.
TEST(GobAgainstGo, DifferentialRoundTripThroughCpp) {
  const std::string stream = GoPeer("stream");
  gob::MemorySource src(stream);
  gob::Decoder dec(&src);
  // One Encoder serves the whole stream, so each type is defined once and later values reuse its
  // id, unlike the fresh encoders of the golden tests.
  gob::Encoder enc;
  std::string out;
  // The null pointer only carries the type, letting the template lambda deduce T. Each call
  // decodes the next value as T and encodes it again onto out.
  auto pass = [&]<class T>(T* /*type*/) {
    T v{};
    base::Error err = dec.Decode(v);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(enc.Encode(out, v));
  };
  using SS = std::map<std::string, std::string>;
  // These calls must follow the order in which the peer writes its values, starting with the
  // golden cases in the order Cases lists them.
  pass((SS*)nullptr);
  pass((SS*)nullptr);
  pass((SS*)nullptr);
  pass((SS*)nullptr);
  pass((SS*)nullptr);
  pass((bool*)nullptr);
  pass((std::int64_t*)nullptr);
  pass((std::uint64_t*)nullptr);
  pass((double*)nullptr);
  pass((std::string*)nullptr);
  pass((std::vector<std::uint8_t>*)nullptr);
  pass((std::vector<std::string>*)nullptr);
  pass((std::vector<std::vector<std::string>>*)nullptr);
  pass((std::array<std::int32_t, 3>*)nullptr);
  pass((rpc::Lmq2AgentJob*)nullptr);
  pass((rpc::RPCResp*)nullptr);
  pass((rpc::RPCResp*)nullptr);
  pass((rpc::RPCResp*)nullptr);
  pass((rpc::StopInfo*)nullptr);
  pass((rpc::RunInfo*)nullptr);
  pass((rpc::CBVRemove*)nullptr);
  pass((rpc::AgtKivInfo*)nullptr);
  pass((std::vector<rpc::ChunkInfoArr>*)nullptr);
  pass((Holder*)nullptr);
  pass((Holder*)nullptr);
  pass((Holder*)nullptr);
  pass((Holder*)nullptr);
  {
    // The opaque case goes through as a value of run-time type, self-encoded field and all.
    auto any = dec.DecodeAny();
    ASSERT_TRUE(any.has_value()) << any.error().Text();
    ASSERT_FALSE(enc.EncodeDynamic(out, any->type.get(), any->value));
  }
  pass((Empty*)nullptr);
  pass((SS*)nullptr);
  {
    rpc::FileStatusRequestT fs;
    ASSERT_FALSE(dec.Decode(fs));
    // The size entry must hold a plain value, not another interface, so AsInterface gives null and
    // the entry is kept for the float check.
    const gob::Interface* size = fs.Metadata["size"].value.AsInterface() ? nullptr : &fs.Metadata["size"];
    ASSERT_TRUE(size);
    EXPECT_EQ(size->value.AsFloat(), 12.5);
    EXPECT_EQ(fs.Metadata["xattrs"].value.Find("a")->value.AsString(), "b");
    ASSERT_FALSE(enc.Encode(out, fs));
  }
  pass((AllKinds*)nullptr);
  pass((rpc::PXTToKIVMigrationRequestT*)nullptr);
  pass((rpc::Kiv2AgentListVolumeRequestT*)nullptr);
  pass((rpc::Kiv2AgentTierOperationReqT*)nullptr);
  pass((rpc::VolumeOfflineReq*)nullptr);
  pass((rpc::PoolStateReq*)nullptr);
  // Skip reports the clean end only when every value the peer wrote has been consumed.
  EXPECT_TRUE(gob::IsEOF(dec.Skip()));
  // The peer decodes the re-encoded stream, compares it, and answers ok.
  EXPECT_EQ(GoPeer("check-stream", out), "ok\n");
}

TEST(GobAgainstGo, ReportMapWithAnotherTypeIdDecodes) {
  std::string go = GoPeer("golden-id");
  std::string bytes = Unhex(go.substr(0, go.find('\n')));
  // The bytes 0e ff open a 14-byte message whose type id takes the multi-byte form. A third byte
  // other than 81 means that id is not -65, so the decoder must accept a map defined under another
  // id.
  ASSERT_EQ(Hex(bytes.substr(0, 2)), "0eff");
  ASSERT_NE(Hex(bytes.substr(0, 3)), "0eff81");  // an id other than 65
  auto m = DecodeAll<std::map<std::string, std::string>>(bytes);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "b"}}));
}

}  // namespace
