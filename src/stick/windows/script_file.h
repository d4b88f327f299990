// The diskpart script on disk for as long as diskpart reads it. diskpart
// runs elevated and reads the script by name from the user's temporary
// folder, where every process of the user, elevated or not, may create,
// rename and remove files. So on Windows the file is created for the
// administrators and the system alone, and held open from its creation until
// it is let go, in a way that lets others read it but not write, rename or
// delete it. On other systems (where the Windows backend runs against test
// doubles only) it is a file of the user alone (0600), held open the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stick/common.h"

namespace stick {

// The Windows security descriptor of the file, in the system's SDDL: owned
// by the Administrators group (BA), so that the user's unelevated processes
// get no owner's right to rewrite the DACL either, and a protected DACL
// (nothing inherited from the folder) of full access (FA) for BA and
// SYSTEM (SY) alone.
inline constexpr std::string_view kScriptFileSecurity = "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)";

class ScriptFile {
 public:
  // Creates a new file in the system's temporary folder, named after
  // `pattern` with its one '*' replaced by random characters, writes `text`
  // into it and holds it. The error is the creation's or the write's, as
  // the file layer words it; a file that was created is removed again.
  static Result<ScriptFile> create(std::string_view pattern, std::string_view text);

  ScriptFile() = default;
  ScriptFile(ScriptFile&& o) noexcept { take(o); }
  ScriptFile& operator=(ScriptFile&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;
  // Lets the file go and removes it; a failure to remove it is ignored.
  ~ScriptFile() { release(); }

  const std::string& path() const { return path_; }
  // The handle that holds the file (Windows: HANDLE; POSIX: descriptor).
  std::intptr_t nativeHandle() const { return handle_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  ScriptFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void take(ScriptFile& o) {
    path_ = std::move(o.path_);
    o.path_.clear();
    handle_ = o.handle_;
    o.handle_ = kInvalid;
  }
  // Closes the handle and removes the file.
  void release();

  std::string path_;
  std::intptr_t handle_ = kInvalid;
};

}  // namespace stick
