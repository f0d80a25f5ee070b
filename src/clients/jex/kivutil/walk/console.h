// walk/console.h: the streams an action writes its lines to.
//
// The command line hands its output and error streams to the action it runs; every line the
// action prints goes through them, in the order it is written. Copies share the streams,
// which must outlive every copy.
//
//   processors::Console console(out, err);
//   console.Out("\nSecondary Volume /vol/SEC\n");
#pragma once

#include <cstdio>
#include <string_view>

namespace processors {

class Console {
 public:
  Console(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void Out(std::string_view s) const { std::fwrite(s.data(), 1, s.size(), out_); }
  void Err(std::string_view s) const { std::fwrite(s.data(), 1, s.size(), err_); }
  void FlushOut() const { std::fflush(out_); }
  // True when the output stream is a terminal.
  bool OutIsTerminal() const;

  std::FILE* out() const { return out_; }
  std::FILE* err() const { return err_; }

 private:
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace processors
