// Puts a fake powershell.exe first on PATH for the lifetime of the object.
// It checks the runner's six arguments and the preamble, records every call
// and answers from the rules the test adds (first matching rule wins).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

struct FakeAnswer {
  std::string out;
  std::string err;
  int code = 0;
  std::optional<int> call;             // only the n-th call (1-based)
  std::optional<std::string> match;    // a one-line text the script contains
  std::optional<std::string> expect;   // the exact script; a difference exits 98
  double sleepSeconds = 0;
};

class FakePowerShell {
 public:
  FakePowerShell();
  void add(const FakeAnswer& answer);
  int calls() const;
  // The decoded script of call n without the preamble, and its arguments.
  std::string script(int n) const;
  std::vector<std::string> args(int n) const;
  // Also serves diskpart.exe: a script named `name` in the same bin folder.
  void addProgram(const std::string& name, const std::string& bashScript);
  std::string dir() const { return dir_.str(); }

 private:
  TempDir dir_;
  int rules_ = 0;
  std::unique_ptr<ScopedEnv> path_;
  std::unique_ptr<ScopedEnv> fakeDir_;
};

}  // namespace testing_support
