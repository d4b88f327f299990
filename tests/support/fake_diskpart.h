// Puts a fake diskpart.exe into the bin folder of a FakePowerShell (which is
// first on PATH) for the lifetime of the object. It checks its two
// arguments, keeps the script it was given and answers as the test sets.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/fake_powershell.h"
#include "support/temp_dir.h"

namespace testing_support {

class FakeDiskpart {
 public:
  explicit FakeDiskpart(const FakePowerShell& ps);
  // Takes diskpart.exe off the search path again.
  ~FakeDiskpart();
  FakeDiskpart(const FakeDiskpart&) = delete;
  FakeDiskpart& operator=(const FakeDiskpart&) = delete;
  // Lines of output in order ("!" in front: standard error) and the exit status.
  void answer(const std::vector<std::string>& lines, int code = 0);
  // The exact script file content; a difference exits 98.
  void expect(const std::string& script);
  int calls() const;
  std::vector<std::string> args() const;
  // The script file's content as diskpart read it.
  std::string script() const;
  // Windows: what attempts to open the script file for writing and for
  // deleting and to rename it got while diskpart ran, as
  // "write <code>\ndelete <code>\nrename <code>\n" (system error codes).
  std::string held() const;

 private:
  TempDir dir_;
  std::string exe_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace testing_support
