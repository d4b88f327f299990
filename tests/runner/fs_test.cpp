// The file-system layer: the modes the download's partial file and the
// temporary script files rely on, positioned transfers, and the path
// operations with their error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>

#include "base/win32.h"
#endif

#include "base/fs.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace {

using base::File;
using testing_support::readFile;
using testing_support::TempDir;

// The system's text of an error: the C library's on POSIX, the system's
// message on Windows.
#if defined(_WIN32)
#define sysText(posix, win) base::winErrorText(win)
#else
#define sysText(posix, win) std::string(posix)
#endif

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Fs, OpenModes) {
  TempDir dir;
  const auto path = dir.write("f", "hello");

  // Open-or-create keeps what is there and writes from the start.
  {
    auto f = File::open(path, File::Mode::OpenOrCreate, 0644);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(*f->size(), 5);
    ASSERT_TRUE(f->write(bytes("J")));
  }
  EXPECT_EQ(readFile(path), "Jello");

#if !defined(_WIN32)
  // It creates a missing file with the permission asked for (less umask).
  const auto fresh = dir.file("fresh");
  const auto old = ::umask(022);
  ASSERT_TRUE(File::open(fresh, File::Mode::OpenOrCreate, 0640));
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif

  // Create-exclusive refuses an existing name with the usual error shape.
  auto ex = File::open(path, File::Mode::CreateExclusive);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().text(), "open " + path + ": " + sysText("File exists", ERROR_FILE_EXISTS));
  EXPECT_TRUE(File::open(dir.file("new"), File::Mode::CreateExclusive));

  // Create truncates; Append writes at the end.
  ASSERT_TRUE(File::open(path, File::Mode::Create)->write(bytes("ab")));
  ASSERT_TRUE(File::open(path, File::Mode::Append)->write(bytes("cd")));
  EXPECT_EQ(readFile(path), "abcd");

  auto missing = File::open(dir.file("nope"), File::Mode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.file("nope") + ": " + sysText("No such file or directory", ERROR_FILE_NOT_FOUND));
}

TEST(Fs, SeekTruncateAndPositionedTransfers) {
  TempDir dir;
  auto f = File::open(dir.file("f"), File::Mode::OpenOrCreate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write(bytes("0123456789")));
  EXPECT_EQ(*f->seek(0, File::Whence::End), 10);
  ASSERT_TRUE(f->truncate(4));
  EXPECT_EQ(*f->size(), 4);
  EXPECT_EQ(*f->seek(2), 2);
  ASSERT_TRUE(f->writeAt(bytes("xy"), 6));  // past the end: a hole of zeros
  std::uint8_t buf[16];
  auto n = f->readAt(buf, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), std::string("123\0\0xy", 7));
  EXPECT_EQ(*f->readAt(buf, 100), 0u);
  ASSERT_TRUE(f->sync());
  ASSERT_TRUE(f->close());
  EXPECT_TRUE(f->close());  // a second close is harmless
}

TEST(Fs, PathOperations) {
  TempDir dir;
  // makeDirs makes every missing parent and accepts existing ones.
  const auto deep = dir.file("a/b/c");
  ASSERT_TRUE(base::makeDirs(deep, 0700));
  ASSERT_TRUE(base::makeDirs(deep));
#if !defined(_WIN32)
  struct stat st{};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // A file in the way is named in the error.
  dir.write("a/file", "x");
  auto blocked = base::makeDirs(dir.file("a/file/d"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + dir.file("a/file") + ": Not a directory");

  // replaceFile renames over an existing file.
  const auto from = dir.write("from", "new");
  const auto to = dir.write("to", "old");
  ASSERT_TRUE(base::replaceFile(from, to));
  EXPECT_EQ(readFile(to), "new");
  auto gone = base::replaceFile(from, to);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "rename " + from + " " + to + ": " + sysText("No such file or directory", ERROR_FILE_NOT_FOUND));

  ASSERT_TRUE(base::removeFile(to));
  auto again = base::removeFile(to);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "remove " + to + ": " + sysText("No such file or directory", ERROR_FILE_NOT_FOUND));

  auto list = base::listDir(dir.file("a"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& e : *list) EXPECT_EQ(e.isDir, e.name == "b") << e.name;
}

TEST(Fs, TempFilesFollowThePatternAndNeverCollide) {
  TempDir dir;
#if defined(_WIN32)
  testing_support::ScopedEnv tmp("TMP", dir.str());
#else
  testing_support::ScopedEnv tmp("TMPDIR", dir.str());
#endif
  auto a = base::createTempFile("wren-diskpart-*.txt");
  auto b = base::createTempFile("wren-diskpart-*.txt");
  ASSERT_TRUE(a && b);
  for (const File* f : {&*a, &*b}) {
    const auto name = std::filesystem::path(f->path()).filename().string();
    EXPECT_TRUE(name.starts_with("wren-diskpart-") && name.ends_with(".txt") && name.size() > 18) << name;
    EXPECT_EQ(std::filesystem::path(f->path()).parent_path(), dir.path());
  }
  EXPECT_NE(a->path(), b->path());
  ASSERT_TRUE(a->write(bytes("list disk\r\n")));
  EXPECT_EQ(readFile(a->path()), "list disk\r\n");
}

TEST(Fs, Utf8PathsRoundTrip) {
  const std::string name = "Jos\xc3\xa9/caf\xc3\xa9.txt";
  EXPECT_EQ(base::fromPath(base::u8path(name)), name);
  TempDir dir;
  const auto p = base::fromPath(base::u8path(dir.str()) / base::u8path(name));
  ASSERT_TRUE(base::makeDirs(base::fromPath(base::u8path(p).parent_path())));
  ASSERT_TRUE(File::open(p, File::Mode::Create)->write(bytes("x")));
  EXPECT_EQ(readFile(p), "x");
}

// A user name with letters outside ASCII ("José") reaches the cache folder
// intact, through the environment and every path operation.
TEST(Fs, NonAsciiCacheRoot) {
  TempDir dir;
  const std::string root = base::fromPath(base::u8path(dir.str()) / base::u8path("Jos\xc3\xa9") / "AppData");
#if defined(_WIN32)
  testing_support::ScopedEnv env("LocalAppData", root);
#else
  testing_support::ScopedEnv env("XDG_CACHE_HOME", root);
#endif
  EXPECT_EQ(base::getEnv("Wren-Unset-\xc3\xa9"), std::nullopt);
  auto cache = base::userCacheDir();
  ASSERT_TRUE(cache) << cache.error().text();
  EXPECT_EQ(*cache, root);
  const std::string folder = base::fromPath(base::u8path(*cache) / "wren-usb");
  ASSERT_TRUE(base::makeDirs(folder));
  const std::string part = base::fromPath(base::u8path(folder) / base::u8path("caf\xc3\xa9.part"));
  ASSERT_TRUE(File::open(part, File::Mode::Create)->write(bytes("x")));
  auto top = base::listDir(dir.str());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].name, "Jos\xc3\xa9");
  auto inner = base::listDir(folder);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].name, "caf\xc3\xa9.part");
}

// Read-only files and folders, as many sticks carry, are removed too.
TEST(Fs, RemoveAllTakesReadOnlyEntries) {
  namespace fs = std::filesystem;
  TempDir dir;
  dir.write("tree/ro.txt", "x");
  dir.write("tree/sub/ro2.txt", "y");
  const auto ro = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(dir.file("tree/ro.txt"), ro, fs::perm_options::remove);
  fs::permissions(dir.file("tree/sub/ro2.txt"), ro, fs::perm_options::remove);
#if defined(_WIN32)
  const auto wide = fs::path(dir.file("tree/sub")).wstring();
  SetFileAttributesW(wide.c_str(), GetFileAttributesW(wide.c_str()) | FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(GetFileAttributesW(fs::path(dir.file("tree/ro.txt")).c_str()) & FILE_ATTRIBUTE_READONLY);
#endif
  std::error_code ec;
  base::removeAll(dir.path() / "tree", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
}

}  // namespace
