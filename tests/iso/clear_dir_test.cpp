// Clearing a stick's folder that holds read-only files and folders, as many
// users' sticks do (Windows refuses to delete those as they are).
#include <gtest/gtest.h>

#include <filesystem>

#include "stick/iso.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(IsoClearDir, RemovesReadOnlyEntries) {
  TempDir d;
  d.write("autorun.inf", "[autorun]");
  d.write("docs/manual.pdf", "pdf");
  d.write("System Volume Information/IndexerVolumeGuid", "g");
  const auto ro = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(d.file("autorun.inf"), ro, fs::perm_options::remove);
  fs::permissions(d.file("docs/manual.pdf"), ro, fs::perm_options::remove);
#if defined(_WIN32)
  // A read-only folder too; its attribute does not stop deletion on its own.
  const auto docs = fs::path(d.file("docs")).wstring();
  ASSERT_TRUE(SetFileAttributesW(docs.c_str(), GetFileAttributesW(docs.c_str()) | FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(GetFileAttributesW(fs::path(d.file("autorun.inf")).c_str()) & FILE_ATTRIBUTE_READONLY);
#endif
  auto r = stick::ClearDir(d.str());
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"System Volume Information"});
}

}  // namespace
