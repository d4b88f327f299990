// What the Linux backend's loop-device tests share: the test installer
// image, sparse stick images of the test's own, the stick as the listing
// offers it, and checks from outside the program.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "base/sha256.h"
#include "loop_stick.h"
#include "stick/backend.h"
#include "stick/bootcode.h"
#include "stick/drives.h"
#include "stick/iso.h"
#include "support/temp_dir.h"

namespace linuxprep_test {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

inline constexpr std::int64_t kStickSize = std::int64_t{16} << 30;

// Why this machine cannot run the tests, or nothing.
inline std::optional<std::string> missing() {
  if (::geteuid() != 0) return "attaching loop devices needs root";
  if (!fs::exists("/dev/loop-control")) return "this kernel offers no loop devices (/dev/loop-control)";
  if (sh("command -v losetup sfdisk blkid mkfs.fat mkfs.exfat fsck.fat fsck.exfat xorriso >/dev/null") != 0) {
    return "losetup, sfdisk, blkid, dosfstools, exfatprogs or xorriso is missing";
  }
  return std::nullopt;
}

class LinuxPrep : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (missing()) return;
    dir_ = new TempDir;
    iso_ = dir_->file("installer.iso");
    if (sh(fmt::format("bash '{}/make_installer_iso.sh' '{}'", WREN_TEST_FIXTURES_DIR, iso_)) != 0) iso_.clear();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (auto why = missing()) GTEST_SKIP() << *why;
    ASSERT_FALSE(iso_.empty()) << "the test installer image could not be built";
  }

  // A new sparse image of the stick's size, optionally laid out with an
  // sfdisk script.
  std::string image(const std::string& name, const std::string& sfdiskScript = "") {
    const std::string path = tmp_.file(name);
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_EQ(sh(fmt::format("truncate -s {} '{}'", kStickSize, path)), 0);
    if (!sfdiskScript.empty()) {
      EXPECT_EQ(sh(fmt::format("printf '{}' | sfdisk -q '{}'", sfdiskScript, path)), 0);
    }
    return path;
  }

  // The stick as the listing offers it.
  static std::optional<stick::Drive> listed(const LoopStick& s) {
    ScopedEnv on("WREN_USB_ALLOW_VHD", std::string("1"));
    auto list = stick::ListDrives(true);
    EXPECT_TRUE(list) << list.error().text();
    if (list) {
      for (const auto& d : *list) {
        if (d.Device == s.path()) return d;
      }
    }
    return std::nullopt;
  }

  stick::Logf logger() {
    return stick::Logf([this](const std::string& line) { log_.push_back(line); });
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string iso_;
  TempDir tmp_;
  std::vector<std::string> log_;
  base::Ctx ctx_ = base::Context::background();
  stick::Backend& backend_ = stick::platformBackend();
};

// A file-system check's findings, or nothing when it found it clean.
inline std::optional<std::string> fsckFindings(const std::string& tool, const std::string& node) {
  const std::string out = capture(fmt::format("{} -n '{}' 2>&1; echo \"exit $?\"", tool, node)).value_or("");
  if (out.ends_with("exit 0")) return std::nullopt;
  return out;
}

inline std::string sha256Of(std::span<const std::uint8_t> data) { return base::sha256Hex(data); }

inline std::string fileSha(const std::string& path) {
  const std::string s = testing_support::readFile(path);
  return sha256Of({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

inline std::vector<std::uint8_t> readAt(const std::string& path, std::int64_t offset, std::size_t n);

// The digest of an image's first 8 MiB (its table and the start of the
// first partitions) and its last MiB: what a partitioning writes first.
inline std::string imageSha(const std::string& path) {
  auto head = readAt(path, 0, 8 << 20);
  const auto tail = readAt(path, kStickSize - (1 << 20), 1 << 20);
  head.insert(head.end(), tail.begin(), tail.end());
  return sha256Of(head);
}

inline std::vector<std::uint8_t> readAt(const std::string& path, std::int64_t offset, std::size_t n) {
  std::vector<std::uint8_t> buf(n);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const auto got = ::pread(fd, buf.data(), n, offset);
  ::close(fd);
  buf.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return buf;
}

// A child that sits in `dir` (its working folder) or holds `file` open,
// killed when the object goes.
class Sitter {
 public:
  Sitter(const std::string& dir, const std::string& file) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(1);
      if (!file.empty() && ::open(file.c_str(), O_RDONLY) < 0) ::_exit(1);
      ::execlp("sleep", "sleep", "300", nullptr);
      ::_exit(1);
    }
    // Until it has become `sleep`.
    for (int i = 0; i < 200 && testing_support::readFile(fmt::format("/proc/{}/comm", pid_)) != "sleep\n"; ++i) {
      ::usleep(10'000);
    }
  }
  ~Sitter() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

}  // namespace linuxprep_test
