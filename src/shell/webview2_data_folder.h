// Where the Windows window's web view keeps its data, and whether a folder
// found there may be used. Portable, so it is tested everywhere;
// webview2_data_folder_win32.cpp reads the facts and acts on the answers.
//
// The browser runs elevated and reads and writes this folder. The folders
// of the user's profile are the user's own, so an unelevated process of the
// same user could have made the data folder (or a folder on its way) a
// link into a place of its choosing, or seeded it with profile files. The
// data folder is therefore owned by Administrators with a protected access
// list for Administrators and SYSTEM only, and no folder on its way below
// the profile is a reparse point (junction, symbolic link, mount point).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/webview2_runtime.h"

namespace shell::webview2 {

inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";
inline constexpr const char* kSystemSid = "S-1-5-18";

// The data folder's access list, as a security descriptor: owner
// Administrators; protected (nothing inherited from above); full control
// for Administrators and SYSTEM, inherited by everything inside.
inline constexpr const wchar_t* kDataFolderSecurity = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";

// The web view's data folder (the page's local storage): a folder of the
// program's own in the running account's local application data. Refuses
// a missing or relative base, so the data never lands beside the program.
base::Result<std::string> userDataFolder(std::string_view localAppData);

// The folders from below `profile` down to `dataFolder`, outermost first,
// each with its role. A data folder outside the profile is checked from
// below its drive's root.
enum class FolderRole {
  Profile,  // the user's own (AppData, Local): used as it is, never a link
  Program,  // "Wren USB", which also holds the download cache
  Data,     // "WebView2"
};
struct FolderOnPath {
  std::string path;
  FolderRole role;
};
std::vector<FolderOnPath> foldersOnPath(std::string_view profile, std::string_view dataFolder);

// What the Win32 side saw of one folder, without following a link.
struct FolderFacts {
  bool exists = false;
  bool directory = false;
  bool reparsePoint = false;
  // Read for the data folder only, and only where files keep access
  // lists (not under Wine).
  bool securityRead = true;
  std::string ownerSid;
  bool daclProtected = false;
  std::optional<std::vector<Ace>> dacl;  // nothing: no access list at all
};

enum class FolderAction {
  Use,
  Create,             // missing: made (the data folder with kDataFolderSecurity)
  MoveAsideAndCreate, // renamed (the link itself, never its target) and made afresh
  Refuse,             // the user's own folder is a link: the window does not start
};
struct FolderDecision {
  FolderAction action;
  std::string why;  // for MoveAsideAndCreate and Refuse
};
FolderDecision decideFolder(FolderRole role, const std::string& path, const FolderFacts& f);

// The name a folder that failed the check is moved to, beside it; `stamp`
// makes it unique (the time, in any unit).
std::string movedAsideName(std::string_view path, std::uint64_t stamp);

}  // namespace shell::webview2
