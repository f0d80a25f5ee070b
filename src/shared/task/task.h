// task/task.h: a unit of work handed to a pool::WorkerPool.
#pragma once

#include <any>
#include <span>
#include <string>

namespace task {

class Task {
 public:
  virtual ~Task() = default;

  // Runs the work on the calling thread. The pool always passes an empty list. Failures are
  // the task's own business: nothing is returned.
  virtual void Execute(std::span<const std::any> args) = 0;

  // The task's fields for log lines ("%v", or "%+v" with names when `plus`).
  virtual void Describe(std::string& out, bool plus) const {
    (void)plus;
    out += "&{}";
  }
};

inline void GoFormat(std::string& out, const Task& t, bool plus) { t.Describe(out, plus); }

}  // namespace task
