// Test images built at test time from real trees with real tools.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "stick/iso.h"
#include "support/temp_dir.h"

namespace isotest {

using testing_support::TempDir;

// The reader over an image file, without the walk.
class PreadSource : public stick::iso9660::Source {
 public:
  explicit PreadSource(const std::string& path) {
    if (auto f = base::File::open(path, base::File::Mode::Read)) file_ = std::move(*f);
  }
  stick::Result<std::size_t> readAt(std::span<std::uint8_t> buf, std::int64_t offset) override {
    if (!file_) return base::fail("not open");
    return file_->readAt(buf, offset);
  }
  std::int64_t size() const {
    if (!file_) return -1;
    auto n = file_->size();
    return n ? *n : -1;
  }

 private:
  std::optional<base::File> file_;
};

// The paths and sizes of an ISO's Files, for comparison with a table.
inline std::vector<std::pair<std::string, std::int64_t>> listing(const stick::ISO& iso) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& f : iso.Files) out.emplace_back(f.Path, f.Size);
  return out;
}

// A source tree in a temporary directory and images made from it.
class Tree {
 public:
  std::string root() const { return dir_.file("tree"); }
  Tree& file(const std::string& name, const std::string& content = "") {
    dir_.write("tree/" + name, content);
    return *this;
  }
  Tree& folder(const std::string& name) {
    std::filesystem::create_directories(base::u8path(root() + "/" + name));
    return *this;
  }
  Tree& symlink(const std::string& name, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root() + "/" + name).parent_path());
#if defined(_WIN32)
    // The image tools run on the host, where the link must be a real one.
    EXPECT_EQ(testing_support::shell("ln -s '" + target + "' '" + root() + "/" + name + "'"), 0);
#else
    std::filesystem::create_symlink(target, root() + "/" + name);
#endif
    return *this;
  }
  // The installer's required files, tiny.
  Tree& installer() {
    return file("live/filesystem.squashfs", "squash").file("EFI/boot/bootx64.efi", "efi")
        .file("boot/grub/grub.cfg", "cfg").file(".disk/info", "Wren Local 2.1 - Release amd64 20260301\n");
  }
  // `tool`: "rr" (xorriso, Rock Ridge + Joliet), "joliet" (genisoimage -J),
  // "plain" (genisoimage, ISO 9660 names only), "rr-genisoimage"
  // (genisoimage -R, which relocates deep directories).
  std::string image(const std::string& tool, const std::string& extra = "") const {
    std::filesystem::create_directories(root());
    const std::string out = dir_.file(tool + ".iso");
    std::string cmd;
    if (tool == "rr") cmd = "xorriso -as mkisofs -quiet -R -J " + extra + " -o '" + out + "' '" + root() + "'";
    else if (tool == "joliet") cmd = "genisoimage -quiet -input-charset utf-8 -J " + extra + " -o '" + out + "' '" + root() + "'";
    else if (tool == "plain") cmd = "genisoimage -quiet -input-charset utf-8 " + extra + " -o '" + out + "' '" + root() + "'";
    else cmd = "genisoimage -quiet -R " + extra + " -o '" + out + "' '" + root() + "'";
    EXPECT_EQ(testing_support::shell(cmd + " 2>/dev/null"), 0) << cmd;
    return out;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace isotest
