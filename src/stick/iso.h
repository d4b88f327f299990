// The installer image: opening and checking it, copying its files onto the
// stick and verifying the copy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "stick/common.h"
#include "stick/iso9660.h"

namespace stick {

// Largest file a FAT32 partition holds.
inline constexpr std::int64_t kMaxFAT32File = 4294967295;
inline constexpr const char* kBIOSBootPath = "boot/grub/wren-bios.img";
inline constexpr std::array<const char*, 4> kRequiredFiles = {"live/filesystem.squashfs", "EFI/boot/bootx64.efi",
                                                               "boot/grub/grub.cfg", ".disk/info"};
// Largest version file read ("wren-version.txt", ".disk/info"); a longer one
// is treated as unreadable.
inline constexpr std::int64_t kMaxVersionFileBytes = 4096;
// Largest legacy boot code: what fits before the first partition.
inline constexpr std::int64_t kMaxBootCodeBytes = 1 << 20;
// Bounds of the walk over a crafted image.
inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxEntries = 1000000;

struct ISOFile {
  std::string Path;  // from the image root, "/"-separated, exact case
  std::int64_t Size = 0;
};

// File path -> SHA-256 digest (32 raw bytes) of the bytes written.
using Digest = std::array<std::uint8_t, 32>;
using Sums = std::map<std::string, Digest>;

// Bytes done over all files, bytes of all files, the file in hand. May be empty.
using FileProgressFn = std::function<void(std::int64_t done, std::int64_t total, const std::string& path)>;

class ISO {
 public:
  ISO(std::unique_ptr<base::File> f, std::unique_ptr<iso9660::Source> src, std::unique_ptr<iso9660::FileSystem> fs);
  ISO(ISO&&) noexcept = default;
  ISO& operator=(ISO&&) noexcept = default;
  ~ISO();

  // Every regular file, in walk order, and the sum of their sizes.
  std::vector<ISOFile> Files;
  std::int64_t Total = 0;

  // Closes the image file; the ISO is unusable afterwards.
  Result<void> Close();
  // The version text for display and the marker file; never fails.
  std::string Version();
  bool HasBIOSBoot() const;
  // The whole content of a file of at most maxBytes bytes (a larger one is
  // refused before anything is read); the reader's errors unchanged.
  Result<std::vector<std::uint8_t>> ReadFile(std::string_view name, std::int64_t maxBytes);
  // Copies every file under `dir`, digesting the very bytes written. With
  // `closeBehind` > 0, up to that many finished files are closed on other
  // threads while the copy goes on (see CloseBehind); all are closed, and
  // their errors given, before it returns.
  Result<Sums> CopyTo(const Ctx& ctx, const std::string& dir, const FileProgressFn& progress, int closeBehind = 0);

  // The installer test: the four required files, in order.
  Result<void> check() const;
  // Fills Files and Total, refusing what cannot go onto FAT32.
  Result<void> walk();

  iso9660::FileSystem& fs() { return *fs_; }

 private:
  std::unique_ptr<base::File> f_;
  std::unique_ptr<iso9660::Source> src_;
  std::unique_ptr<iso9660::FileSystem> fs_;
};

// Opens, walks and checks an installer image. On failure the file is closed.
Result<ISO> OpenISO(const std::string& path);
// OpenISO without the installer test: any ISO 9660 image.
Result<ISO> openImage(const std::string& path);

// Reads every file back past the cache and compares its digest.
Result<void> VerifyCopy(const Ctx& ctx, const std::string& dir, const std::vector<ISOFile>& files, const Sums& sums,
                        std::int64_t total, const FileProgressFn& progress);

// Empties a partition's root, sparing "System Volume Information".
Result<void> ClearDir(const std::string& dir);

// Where a file of the image lands under `dir` ("/" becomes the platform's
// separator).
std::string destinationPath(const std::string& dir, const std::string& path);

// Whether `dest` lies strictly below the directory `dir` once both are
// tidied: a destination elsewhere (another drive, a parent) is never used.
bool underRoot(const std::string& dir, const std::string& dest);

// A name the stick's file system cannot hold, or that Windows reads
// specially (a device, a drive, a stream), or that leaves its folder.
bool unsafeName(std::string_view name);

// Longest name FAT32 holds, in UTF-16 units (a character beyond the Basic
// Multilingual Plane takes two).
inline constexpr std::size_t kMaxFAT32Name = 255;

// A name as FAT32 stores and compares it: its UTF-16 units, each under the
// simple uppercase mapping.
std::u16string fat32Key(std::string_view name);

// The text with white space (as Unicode defines it) trimmed from both ends.
std::string_view trimUnicodeSpace(std::string_view s);

}  // namespace stick
