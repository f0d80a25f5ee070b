// testbed/scanner/scanner_stub.h: the scanner stand-in (a Go net/rpc server, main.go) run for
// one test; it records every notice it receives.
//
//   auto scanner = scanner::Stub::Start();
//   ASSERT_TRUE(scanner) << scanner.error().Text();
//   agents::KbpEventSink sink{&volumes, (*scanner)->Address(), {}};   // where the agent sends them
//   ... (*scanner)->Calls()   // {"volume VOL1 offline", "pool RES1 online", ...}
//
// A notice is recorded before the stand-in answers it, so a caller that has its answer finds
// the call in Calls().
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testbed/harness/files.h"
#include "testbed/harness/process.h"

namespace scanner {

class Stub {
 public:
  static base::Result<std::unique_ptr<Stub>> Start();
  ~Stub();
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  // "127.0.0.1:PORT"
  const std::string& Address() const { return address_; }
  // The calls received so far, in order: "volume <name> online|offline" for
  // Handler.VolumeStateHandler, "pool <name> online|offline" for Handler.PoolRegisitartionHandler.
  std::vector<std::string> Calls() const;

 private:
  Stub() = default;
  testbed::TempDir dir_;  // removed after the stand-in has ended
  testbed::Child process_;
  std::string record_, address_;
};

}  // namespace scanner
