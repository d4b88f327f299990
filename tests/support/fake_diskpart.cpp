/*
 * Steers the fake program through files in one temporary directory, to which FAKE_DISKPART_DIR
 * leads it. The test writes reply, code and expect there; the program writes count, args, script
 * and held, and the accessors read those back.
 */
#include "support/fake_diskpart.h"

#include <filesystem>

namespace testing_support {

namespace fs = std::filesystem;

FakeDiskpart::FakeDiskpart(const FakePowerShell& ps) {
  const auto exe = fs::path(ps.dir()) / "bin" / "diskpart.exe";
#if defined(_WIN32)
  // The fake powershell.exe answers as diskpart under that name.
  fs::copy_file(fs::path(WREN_FAKE_POWERSHELL), exe, fs::copy_options::overwrite_existing);
#else
  fs::copy_file(fs::path(WREN_TEST_SUPPORT_DIR) / "fake_diskpart.sh", exe, fs::copy_options::overwrite_existing);
#endif
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  exe_ = exe.string();
  env_ = std::make_unique<ScopedEnv>("FAKE_DISKPART_DIR", dir_.str());
}

FakeDiskpart::~FakeDiskpart() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  fs::remove(exe_, ec);
}

void FakeDiskpart::answer(const std::vector<std::string>& lines, int code) {
  std::string reply;
  for (const auto& l : lines) reply += l + "\n";
  writeFile(dir_.file("reply"), reply);
  writeFile(dir_.file("code"), std::to_string(code));
}

void FakeDiskpart::expect(const std::string& script) { writeFile(dir_.file("expect"), script); }

int FakeDiskpart::calls() const {
  const auto c = readFile(dir_.file("count"));
  // An empty count means no run yet. The newline the fake writes behind the number does not
  // disturb stoi.
  return c.empty() ? 0 : std::stoi(c);
}

std::vector<std::string> FakeDiskpart::args() const {
  return readLines(dir_.file("args"));
}

std::string FakeDiskpart::script() const { return readFile(dir_.file("script")); }

std::string FakeDiskpart::held() const { return readFile(dir_.file("held")); }

}  // namespace testing_support
