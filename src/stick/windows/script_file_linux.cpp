// The script file on POSIX: a new file of the user alone (0600), held open
// by a descriptor of its own until it is let go.
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "stick/windows/script_file.h"

namespace stick {

Result<ScriptFile> ScriptFile::create(std::string_view pattern, std::string_view text) {
  auto file = base::createTempFile(pattern);
  if (!file) return base::fail(std::move(file.error()));
  ScriptFile held(file->path(), ::dup(static_cast<int>(file->nativeHandle())));
  if (held.handle_ < 0) return base::fail(base::pathError("dup", held.path_, errno));
  if (auto w = file->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !w) {
    return base::fail(std::move(w.error()));
  }
  return held;
}

void ScriptFile::release() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
  if (!path_.empty()) (void)base::removeFile(path_);
  path_.clear();
}

}  // namespace stick
