// Runs a child process to its end, collecting standard output and standard
// error separately, with an empty standard input, bound to a context: when
// the context ends first, the child (and its process group on POSIX, its job
// object on Windows) is killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace base {

// Window attributes of a child process. On Windows a hidden child gets
// STARTF_USESHOWWINDOW + SW_HIDE and the given creation flags; other
// systems have no console windows and ignore them.
struct ProcessAttrs {
  bool hideWindow = false;
  std::uint32_t creationFlags = 0;
  // Either stream is cut off at this many bytes, and the child is then
  // killed: a child that floods its output cannot exhaust the caller's memory.
  std::size_t maxOutput = std::size_t{256} << 20;
  // Standard error goes into the pipe of standard output, so both land in
  // `out` in the order the child wrote them (`err` stays empty).
  bool mergeOutput = false;
};

struct ProcessOutcome {
  std::string out;
  std::string err;
  // Empty when the process ran and exited with code 0. Otherwise the
  // platform's description of the failure: "exit status N" for a non-zero
  // exit code, the start-up error's text when it could not be started,
  // "signal: killed" when it was killed because the context ended.
  std::string cause;
  bool started = false;
  int exitCode = -1;
  bool ok() const { return cause.empty(); }
};

// `program` is looked up through the executable search path.
ProcessOutcome runProcess(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                          const ProcessAttrs& attrs = {});

}  // namespace base
