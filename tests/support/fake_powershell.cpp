/*
 * Sets up a directory with the fake program in bin and its answers in rules, then points child
 * processes at it through PATH and FAKE_PS_DIR. Each added answer becomes a numbered rule
 * directory that the program reads when it is called. The program leaves a count and numbered args
 * and script files, from which the accessors tell what happened.
 */
#include "support/fake_powershell.h"

#include <filesystem>
#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "stick/powershell.h"

namespace testing_support {

namespace fs = std::filesystem;

FakePowerShell::FakePowerShell() {
  fs::create_directories(dir_.path() / "bin");
  fs::create_directories(dir_.path() / "rules");
  const auto exe = dir_.path() / "bin" / "powershell.exe";
#if defined(_WIN32)
  fs::copy_file(fs::path(WREN_FAKE_POWERSHELL), exe);
  constexpr char kPathSep = ';';
#else
  fs::copy_file(fs::path(WREN_TEST_SUPPORT_DIR) / "fake_powershell.sh", exe);
  constexpr char kPathSep = ':';
#endif
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  // The fake checks that each command begins with this text and cuts it off before it matches
  // rules.
  writeFile(dir_.file("preamble"), stick::kPowerShellPreamble);
  const auto old = base::getEnv("PATH");
  path_ = std::make_unique<ScopedEnv>("PATH", base::fromPath(dir_.path() / "bin") + kPathSep +
                                                  old.value_or("/usr/bin:/bin"));
  fakeDir_ = std::make_unique<ScopedEnv>("FAKE_PS_DIR", dir_.str());
}

void FakePowerShell::add(const FakeAnswer& a) {
  // Three digits keep the sorted names in the order of adding: 010 comes after 002, while a plain
  // 10 would come before 2.
  const auto rule = dir_.path() / "rules" / fmt::format("{:03}", ++rules_);
  fs::create_directories(rule);
  writeFile((rule / "stdout").string(), a.out);
  writeFile((rule / "stderr").string(), a.err);
  writeFile((rule / "code").string(), std::to_string(a.code));
  // A condition gets a file only when it is set, because the fake takes a missing file for no
  // condition.
  if (a.call) writeFile((rule / "call").string(), std::to_string(*a.call));
  if (a.match) writeFile((rule / "match").string(), *a.match);
  if (a.expect) writeFile((rule / "expect").string(), *a.expect);
  if (a.sleepSeconds > 0) writeFile((rule / "sleep").string(), fmt::format("{}", a.sleepSeconds));
}

int FakePowerShell::calls() const {
  const auto c = readFile(dir_.file("count"));
  return c.empty() ? 0 : std::stoi(c);
}

std::string FakePowerShell::script(int n) const { return readFile(dir_.file("script." + std::to_string(n))); }

std::vector<std::string> FakePowerShell::args(int n) const {
  return readLines(dir_.file("args." + std::to_string(n)));
}

void FakePowerShell::addProgram(const std::string& name, const std::string& bashScript) {
#if defined(_WIN32)
  // Windows cannot start a bash script; the fake's rules answer there.
  (void)bashScript;
  fs::copy_file(fs::path(WREN_FAKE_POWERSHELL), dir_.path() / "bin" / name, fs::copy_options::overwrite_existing);
#else
  const auto exe = dir_.path() / "bin" / name;
  writeFile(exe.string(), "#!/usr/bin/env bash\n" + bashScript);
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
#endif
}

}  // namespace testing_support
