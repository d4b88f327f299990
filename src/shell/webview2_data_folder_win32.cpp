// The web view's data folder on Windows: the facts of each folder on its
// way are read through a handle opened on the folder itself (never through
// a link), the portable decision (webview2_data_folder.h) says what to do,
// and the handles stay open for the life of the process: a folder opened
// without delete sharing cannot be renamed or removed, so nothing can swap
// a link in after the check.
#include "shell/webview2_win32.h"  // windows.h before the other system headers

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <mutex>
#include <vector>

#include "base/text.h"
#include "base/win32.h"

namespace shell::webview2 {

namespace {

struct Opened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  FolderFacts facts;
};

// Opens `path` itself (a link is not followed) and reads what the decision
// needs; a missing folder gives facts with exists false.
base::Result<Opened> openFolder(const std::wstring& path, bool readSecurity) {
  Opened o;
  // Read and write sharing only: while open, it cannot be renamed or
  // deleted.
  o.handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | (readSecurity ? READ_CONTROL : 0),
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (o.handle == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return o;
    return base::fail(base::winPathError("opening", narrow(path), e));
  }
  o.facts.exists = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(o.handle, &info)) {
    const DWORD e = GetLastError();
    CloseHandle(o.handle);
    return base::fail(base::winPathError("reading", narrow(path), e));
  }
  o.facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  o.facts.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!readSecurity) return o;
  if (underWine()) {
    o.facts.securityRead = false;
    return o;
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(o.handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    o.facts.ownerSid = sidText(owner);
    o.facts.daclProtected = (control & SE_DACL_PROTECTED) != 0;
    o.facts.dacl = aclEntries(dacl);
    LocalFree(sd);
  }
  // Unreadable, the owner stays empty and the folder fails the check.
  return o;
}

// The handles of the data folder and the folders on its way, from the
// latest check; the ones of an earlier check are closed once the new ones
// are held.
std::mutex heldMu;
std::vector<HANDLE> held;

void holdOnly(std::vector<HANDLE> handles) {
  std::lock_guard lock(heldMu);
  for (HANDLE h : held) CloseHandle(h);
  held = std::move(handles);
}

}  // namespace

base::Result<std::wstring> prepareUserDataFolder() {
  auto local = knownFolder(FOLDERID_LocalAppData);
  if (!local) return base::fail("the local application data folder is unknown");
  auto folder = userDataFolder(*local);
  if (!folder) return base::fail(folder.error());
  const std::string profile = knownFolder(FOLDERID_Profile).value_or("");

  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSecurity, SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail("making the data folder's access list: " + base::winErrorText(GetLastError()));
  }
  SECURITY_ATTRIBUTES secure{sizeof secure, sd, FALSE};
  base::Result<std::wstring> result = base::toWide(*folder);
  std::vector<HANDLE> handles;
  for (const FolderOnPath& step : foldersOnPath(profile, *folder)) {
    const std::wstring path = base::toWide(step.path);
    const bool data = step.role == FolderRole::Data;
    auto opened = openFolder(path, data);
    if (!opened) {
      result = base::fail(opened.error());
      break;
    }
    const FolderDecision d = decideFolder(step.role, step.path, opened->facts);
    if (d.action == FolderAction::Use) {
      handles.push_back(opened->handle);
      continue;
    }
    if (opened->handle != INVALID_HANDLE_VALUE) CloseHandle(opened->handle);
    if (d.action == FolderAction::Refuse) {
      result = base::fail(d.why);
      break;
    }
    if (d.action == FolderAction::MoveAsideAndCreate) {
      // MoveFileExW renames a link itself, not what it points to.
      FILETIME now{};
      GetSystemTimeAsFileTime(&now);
      const std::string aside =
          movedAsideName(step.path, (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
      if (!MoveFileExW(path.c_str(), base::toWide(aside).c_str(), 0)) {
        result = base::fail(base::Error(d.why + ": " + base::winPathError("moving", step.path, GetLastError()).text()));
        break;
      }
      logError(d.why + ": moved to " + base::quotePath(aside));
    }
    if (!CreateDirectoryW(path.c_str(), data ? &secure : nullptr)) {
      result = base::fail(base::winPathError("creating", step.path, GetLastError()));
      break;
    }
    // What was made is checked like what was found: something that
    // appeared in between is refused, not used.
    auto made = openFolder(path, data);
    if (!made) {
      result = base::fail(made.error());
      break;
    }
    if (decideFolder(step.role, step.path, made->facts).action != FolderAction::Use) {
      if (made->handle != INVALID_HANDLE_VALUE) CloseHandle(made->handle);
      result = base::fail(base::quotePath(step.path) + " changed while it was being made");
      break;
    }
    handles.push_back(made->handle);
  }
  LocalFree(sd);
  if (result) {
    holdOnly(std::move(handles));
  } else {
    for (HANDLE h : handles) CloseHandle(h);
  }
  return result;
}

}  // namespace shell::webview2
