// Fuzz target of the stub records read back from a file's attributes: the binary .cbvsig of
// a file, the JSON DirCbvSig of a folder, and the volume's kbpstat records.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "clients/jex/agents/platform/gojson.h"
#include "clients/jex/agents/platform/volfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)agents::DecodeCbvSig(in);
  (void)agents::DecodeKbpstatV1(in);
  (void)agents::DecodeYvkKbpstatV1(in);
  (void)agents::DecodeKbpstatV2(in);
  if (auto j = agents::DecodeJsonObject(std::string_view(reinterpret_cast<const char*>(data), size), "MetadataUploadResponse"); j) {
    (void)agents::JsonStringMember(*j, "fileid", "MetadataUploadResponse");
  }
  return 0;
}
