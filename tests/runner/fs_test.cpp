// The file-system layer: the modes the download's partial file and the
// temporary script files rely on, positioned transfers, and the path
// operations with their error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace {

using base::File;
using testing_support::readFile;
using testing_support::TempDir;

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

  // It creates a missing file with the permission asked for (less umask).
  const auto fresh = dir.file("fresh");
  const auto old = ::umask(022);
  ASSERT_TRUE(File::open(fresh, File::Mode::OpenOrCreate, 0640));
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Create-exclusive refuses an existing name with the usual error shape.
  auto ex = File::open(path, File::Mode::CreateExclusive);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().text(), "open " + path + ": File exists");
  EXPECT_TRUE(File::open(dir.file("new"), File::Mode::CreateExclusive));

  // Create truncates; Append writes at the end.
  ASSERT_TRUE(File::open(path, File::Mode::Create)->write(bytes("ab")));
  ASSERT_TRUE(File::open(path, File::Mode::Append)->write(bytes("cd")));
  EXPECT_EQ(readFile(path), "abcd");

  auto missing = File::open(dir.file("nope"), File::Mode::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.file("nope") + ": No such file or directory");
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
  struct stat st{};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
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
  EXPECT_EQ(gone.error().text(), "rename " + from + " " + to + ": No such file or directory");

  ASSERT_TRUE(base::removeFile(to));
  auto again = base::removeFile(to);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "remove " + to + ": No such file or directory");

  auto list = base::listDir(dir.file("a"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const auto& e : *list) EXPECT_EQ(e.isDir, e.name == "b") << e.name;
}

TEST(Fs, TempFilesFollowThePatternAndNeverCollide) {
  TempDir dir;
  testing_support::ScopedEnv tmp("TMPDIR", dir.str());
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

}  // namespace
