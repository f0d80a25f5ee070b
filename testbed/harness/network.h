// testbed/harness/network.h: loopback ports and the private network namespace of a test.
//
//   testbed::EnterPrivateNetwork();                     // first thing in main(), before threads
//   const int port = *testbed::FreePort();
//   auto server = testbed::Child::Spawn({...port...});
//   if (auto err = testbed::AwaitPort(port, *server, std::chrono::seconds(20))) ...
#pragma once

#include <chrono>

#include "base/error.h"
#include "testbed/harness/process.h"

namespace testbed {

// Moves the process into a new network namespace with its loopback up, so that fixed ports
// and abstract socket names never clash with another test's. Call before any thread starts.
// False when that is not permitted (not root): skip the test then.
bool EnterPrivateNetwork();

// A loopback port that nothing listens on at the time of the call.
base::Result<int> FreePort();

// True when something accepts connections on 127.0.0.1:port.
bool Listening(int port);

// Polls until 127.0.0.1:port accepts connections. An error when `server` ends first ("ended
// at start", it is reaped) or `limit` passes ("did not listen").
base::Error AwaitPort(int port, Child& server, std::chrono::milliseconds limit);

}  // namespace testbed
