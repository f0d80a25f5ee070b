// testbed/harness/process.h: starting and ending the programs a test puts in the agent's way.
//
//   auto sim = testbed::Child::Spawn({.argv = {LMQSIM_BIN, "serve", ...}, .pipe_in = true, .pipe_out = true});
//   if (!sim) ...sim.error().Text()...
//   auto line = sim->ReadLine(std::chrono::seconds(30));   // its first line: where it listens
//   ... the test ...
//   sim->Stop();                   // or let the Child go: its destructor stops it
//
//   auto ran = testbed::Run({.argv = {"/bin/bash", script, dir}, .err_to_out = true});
//   // ran->status, ran->output
//
// Every harness of the test bed (lmqsim, MariaDB, tdssim, slapd, ZooKeeper, the scanner,
// wuqfs, e2eenv) starts its programs through these. A program that cannot be executed is an
// error of Spawn, not an exit status. An exit status is the program's own, or 128 + the
// signal that ended it. Every wait here has a limit, except Wait(), which is for a program
// the caller knows will end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testbed {

struct SpawnOptions {
  std::vector<std::string> argv;                 // argv[0]: the program's path
  std::optional<std::vector<std::string>> env{};  // "NAME=VALUE"; unset: this process's environment
  bool search_path = false;    // argv[0] may be a bare name, looked up in PATH
  bool pipe_in = false;        // standard input from a pipe (Child::In); else this process's
  std::string input{};         // standard input read from this file instead
  bool pipe_out = false;       // standard output into a pipe (Child::Out); else this process's
  bool err_to_out = false;     // standard error where standard output goes
  std::string log{};           // standard output and error appended to this file (made 0600)
  int parent_death_signal = 0; // the signal the program gets when the thread that started it
                               // ends (the test died, say); 0: none
  std::vector<int> keep_fds{}; // descriptors of this process the program keeps, at their numbers
  std::vector<int> cpus{};     // the processors the program runs on; empty: this process's
};

// This process's environment without the variables whose "NAME=" begins with one of the
// prefixes, followed by `add`.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string_view>& prefixes,
                                            const std::vector<std::string>& add = {});

// One started program. Movable; destroying one that still runs stops it (see Stop).
class Child {
 public:
  static base::Result<Child> Spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id until it was reaped; -1 after.
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0; }
  // The pipes of SpawnOptions::pipe_in and pipe_out; -1 when there is none (or closed).
  int In() const { return in_; }
  int Out() const { return out_; }
  // Closes the program's standard input: a program that ends on end of input ends.
  void CloseIn();
  void CloseOut();

  // Writes all of text to the program's standard input.
  base::Error Write(std::string_view text) const;
  // One line of its standard output, without the line break, waiting at most `limit`; an
  // error when the limit passes or its output ends first.
  base::Result<std::string> ReadLine(std::chrono::milliseconds limit) const;

  // Sends a signal (while it is not yet reaped).
  void Signal(int sig) const;
  // Its exit status once it has ended; nothing (at once) while it runs.
  std::optional<int> Reap();
  // Waits at most `limit` for it to end; its exit status, or nothing when it still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  // Waits for it to end, however long it takes; its exit status.
  int Wait();
  // Closes its standard input, sends `sig`, waits at most `grace` and then kills it (SIGKILL);
  // its exit status (-1 when it had been reaped before).
  int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(20));
  // Lets go of a program that does not end even when killed (one stuck in the kernel): it is
  // neither waited for nor stopped from here on.
  void Abandon();

 private:
  void Close();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

struct Ran {
  int status = 0;      // the exit status
  std::string output;  // what it wrote to standard output (and error, with err_to_out)
};

// Runs a program to its end with its standard output captured (options.pipe_out is implied,
// pipe_in is refused). Meant for short commands: it waits as long as the program runs.
base::Result<Ran> Run(SpawnOptions options);

}  // namespace testbed
