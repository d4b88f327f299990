// The diskpart script file: its content, its name, its removal, and on
// Windows what other processes can do to it while it is held and whom its
// DACL lets in. Wine keeps share modes as Windows does and stores the DACL a
// file is created with; its processes are administrators, so that nobody
// else can open the file is shown with an access check against a token that
// has the Administrators group for denying only, as an unelevated one has.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stick/windows/script_file.h"
#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#endif

namespace {

namespace fs = std::filesystem;
using stick::ScriptFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

#if defined(_WIN32)
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

const std::string kText = "select disk 3\r\nclean\r\nexit\r\n";

class ScriptFileTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    return out;
  }
  TempDir dir;
  ScopedEnv tmp{kTempVariable, dir.str()};
};

TEST_F(ScriptFileTest, WrittenHeldAndRemoved) {
  std::string path;
  {
    auto f = ScriptFile::create("wren-diskpart-*.txt", kText);
    ASSERT_TRUE(f) << f.error().text();
    path = f->path();
    EXPECT_EQ(fs::path(path).parent_path(), dir.path());
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("wren-diskpart-") && name.ends_with(".txt") && name.size() == 28) << name;
    EXPECT_NE(f->nativeHandle(), -1);
    EXPECT_EQ(testing_support::readFile(path), kText);

    // A move hands the file on; the one moved from removes nothing.
    ScriptFile moved = std::move(*f);
    EXPECT_EQ(f->path(), "");
    EXPECT_EQ(f->nativeHandle(), -1);
    *f = ScriptFile();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(ScriptFileTest, NoTemporaryFolder) {
  const ScopedEnv gone(kTempVariable, dir.file("no-such-folder"));
  auto f = ScriptFile::create("wren-diskpart-*.txt", kText);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().text().starts_with("open " + dir.file("no-such-folder"))) << f.error().text();
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

#if defined(_WIN32)

struct Closer {
  HANDLE h;
  ~Closer() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

// The error code of an attempt to open `path` (0 when it opened).
DWORD tryOpen(const std::string& path, DWORD access, DWORD share) {
  Closer c{CreateFileW(fs::path(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  return c.h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

TEST_F(ScriptFileTest, HeldFileCannotBeChangedButCanBeRead) {
  auto f = ScriptFile::create("wren-diskpart-*.txt", kText);
  ASSERT_TRUE(f) << f.error().text();
  const std::string path = f->path();
  const std::wstring wide = fs::path(path).wstring();
  constexpr DWORD kAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  EXPECT_EQ(tryOpen(path, GENERIC_WRITE, kAll), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_EQ(tryOpen(path, FILE_APPEND_DATA, kAll), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_EQ(tryOpen(path, DELETE, kAll), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_FALSE(DeleteFileW(wide.c_str()));
  EXPECT_EQ(GetLastError(), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_FALSE(MoveFileExW(wide.c_str(), (wide + L".moved").c_str(), 0));
  EXPECT_FALSE(fs::exists(path + ".moved"));
  // Nor can a file be put in its place.
  const std::string other = dir.write("other.txt", "select disk 0\r\n");
  EXPECT_FALSE(MoveFileExW(fs::path(other).c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING));

  // Readers get in whether they share writing or not.
  EXPECT_EQ(tryOpen(path, GENERIC_READ, FILE_SHARE_READ), 0u);
  EXPECT_EQ(tryOpen(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE), 0u);
  EXPECT_EQ(testing_support::readFile(path), kText);

  // Once let go, it is gone.
  *f = ScriptFile();
  EXPECT_FALSE(fs::exists(path));
}

PSID wellKnown(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& buf) {
  buf.assign(SECURITY_MAX_SID_SIZE, 0);
  DWORD size = SECURITY_MAX_SID_SIZE;
  return CreateWellKnownSid(type, nullptr, buf.data(), &size) ? buf.data() : nullptr;
}

// Whether `token` gets `desired` on an object with security descriptor `sd`.
bool granted(HANDLE token, PSECURITY_DESCRIPTOR sd, DWORD desired) {
  GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  MapGenericMask(&desired, &map);
  PRIVILEGE_SET privileges{};
  DWORD privilegesSize = sizeof privileges;
  DWORD access = 0;
  BOOL status = FALSE;
  if (!AccessCheck(sd, token, desired, &map, &privileges, &privilegesSize, &access, &status)) {
    ADD_FAILURE() << "AccessCheck failed: " << GetLastError();
    return false;
  }
  return status && (access & desired) == desired;
}

// Owner Administrators, a protected DACL of exactly two entries (full access
// for Administrators, then for SYSTEM, neither inherited nor inheritable),
// and what that means to an administrator's process elevated and not.
void checkSecurity(PSECURITY_DESCRIPTOR sd) {
  std::vector<BYTE> adminsBuf, systemBuf;
  const PSID admins = wellKnown(WinBuiltinAdministratorsSid, adminsBuf);
  const PSID system = wellKnown(WinLocalSystemSid, systemBuf);
  ASSERT_TRUE(admins && system);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(EqualSid(owner, admins));
  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  ASSERT_EQ(dacl->AceCount, 2);
  const PSID expected[] = {admins, system};
  for (DWORD i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags, 0);
    EXPECT_EQ(allowed->Mask, DWORD{FILE_ALL_ACCESS});
    EXPECT_TRUE(EqualSid(&allowed->SidStart, expected[i]));
  }

  // The elevated token of this administrator's process reads and writes;
  // the same account's unelevated token (Administrators for denying only,
  // as UAC filters it) gets nothing, not even the right to change the DACL.
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
  const Closer processCloser{process};
  HANDLE full = nullptr;
  ASSERT_TRUE(DuplicateToken(process, SecurityImpersonation, &full));
  const Closer fullCloser{full};
  SID_AND_ATTRIBUTES disable{admins, 0};
  HANDLE filtered = nullptr;
  ASSERT_TRUE(CreateRestrictedToken(process, 0, 1, &disable, 0, nullptr, 0, nullptr, &filtered));
  const Closer filteredCloser{filtered};
  HANDLE unelevated = nullptr;
  ASSERT_TRUE(DuplicateToken(filtered, SecurityImpersonation, &unelevated));
  const Closer unelevatedCloser{unelevated};

  EXPECT_TRUE(granted(full, sd, GENERIC_READ));
  EXPECT_TRUE(granted(full, sd, GENERIC_WRITE | DELETE));
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}, DWORD{WRITE_DAC},
                             DWORD{WRITE_OWNER}}) {
    EXPECT_FALSE(granted(unelevated, sd, access)) << std::hex << access;
  }
}

TEST_F(ScriptFileTest, OnlyAdministratorsAndSystemGetIn) {
  // The descriptor the file is created with. An access check needs a
  // group, which the file gets from the creating token.
  PSECURITY_DESCRIPTOR made = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      fs::path(std::string(stick::kScriptFileSecurity)).c_str(), SDDL_REVISION_1, &made, nullptr));
  const std::unique_ptr<void, decltype(&LocalFree)> madeOwner(made, &LocalFree);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(made, &owner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorDacl(made, &present, &dacl, &defaulted));
  std::vector<BYTE> groupBuf;
  SECURITY_DESCRIPTOR withGroup;
  ASSERT_TRUE(InitializeSecurityDescriptor(&withGroup, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&withGroup, owner, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorGroup(&withGroup, wellKnown(WinLocalSystemSid, groupBuf), FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&withGroup, present, dacl, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorControl(&withGroup, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  {
    SCOPED_TRACE("the descriptor given to CreateFileW");
    checkSecurity(&withGroup);
  }

  auto f = ScriptFile::create("wren-diskpart-*.txt", kText);
  ASSERT_TRUE(f) << f.error().text();
  if (testing_support::underWine()) {
    // Wine keeps no DACL for files: it answers with one made from the Unix
    // permission bits. The file's own descriptor is read back on Windows.
    return;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(fs::path(f->path()).c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr, &sd),
            DWORD{ERROR_SUCCESS});
  const std::unique_ptr<void, decltype(&LocalFree)> sdOwner(sd, &LocalFree);
  SCOPED_TRACE("the file's own descriptor");
  checkSecurity(sd);
}

#endif

}  // namespace
