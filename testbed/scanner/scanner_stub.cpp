#include "scanner_stub.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace scanner {

base::Result<std::unique_ptr<Stub>> Stub::Start() {
  auto stub = std::unique_ptr<Stub>(new Stub());
  auto dir = testbed::TempDir::Make("/tmp/scanner.");
  if (!dir) return base::Fail(dir.error());
  stub->dir_ = std::move(*dir);
  stub->record_ = stub->dir_.Path() + "/calls.jsonl";
  auto child = testbed::Child::Spawn(
      {.argv = {SCANNER_BINARY, "-listen", "127.0.0.1:0", "-record", stub->record_}, .pipe_out = true});
  if (!child) return base::Fail(child.error());
  stub->process_ = std::move(*child);
  // The first line names the address.
  auto line = stub->process_.ReadLine(std::chrono::seconds(60));
  stub->process_.CloseOut();
  constexpr std::string_view kPrefix = "listening ";
  if (!line || !line->starts_with(kPrefix)) {
    return base::Fail("scanner stand-in did not start: " + (line ? *line : line.error().Text()));
  }
  stub->address_ = line->substr(kPrefix.size());
  return stub;
}

Stub::~Stub() = default;

std::vector<std::string> Stub::Calls() const {
  std::vector<std::string> calls;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line);
    // Any method other than the pool handler is labelled volume. Each record must hold "name" and
    // "online", or the json accessors throw.
    const std::string kind = j["method"] == "Handler.PoolRegisitartionHandler" ? "pool " : "volume ";
    calls.push_back(kind + j["name"].get<std::string>() + (j["online"].get<bool>() ? " online" : " offline"));
  }
  return calls;
}

}  // namespace scanner
