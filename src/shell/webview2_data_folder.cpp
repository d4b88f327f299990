/*
 * Works out where the web view's data lives, which folders lead there and what to do with each.
 * Nothing here touches the disk: foldersOnPath yields paths with roles, and the caller passes each
 * role with the facts it read to decideFolder. The outermost folder comes first, so a parent is
 * settled before its child is opened.
 */
#include "shell/webview2_data_folder.h"

#include <fmt/format.h>

#include "base/text.h"

namespace shell::webview2 {

namespace {

bool sameSid(std::string_view a, std::string_view b) { return base::toLowerAscii(a) == base::toLowerAscii(b); }

// A path's start, without case ("C:\Users\Me" and "c:\users\me\AppData").
bool startsWithFolder(std::string_view path, std::string_view folder) {
  // The separator test keeps "C:\Users\Me2" from counting as below "C:\Users\Me"; an equal path
  // fails too.
  return path.size() > folder.size() && path[folder.size()] == '\\' &&
         base::toLowerAscii(path.substr(0, folder.size())) == base::toLowerAscii(folder);
}

}  // namespace

base::Result<std::string> userDataFolder(std::string_view localAppData) {
  if (!absoluteLocalPath(localAppData)) {
    return base::fail("the local application data folder " + base::quotePath(localAppData) + " is not a full path");
  }
  return withoutTrailingSeparators(localAppData) + "\\Wren USB\\WebView2";
}

std::vector<FolderOnPath> foldersOnPath(std::string_view profile, std::string_view dataFolder) {
  const std::string data = withoutTrailingSeparators(dataFolder);
  std::string top = absoluteLocalPath(profile) ? withoutTrailingSeparators(profile) : std::string();
  if (top.empty() || !startsWithFolder(data, top)) top = data.substr(0, 2);  // the drive, "C:"
  std::vector<FolderOnPath> out;
  // Starting past the separator skips `top` itself: below "C:\Users\Me" the first cut is
  // "C:\Users\Me\AppData". The last search gives npos, which takes the whole path.
  for (std::size_t at = data.find('\\', top.size() + 1);; at = data.find('\\', at + 1)) {
    out.push_back({data.substr(0, at), FolderRole::Profile});
    if (at == std::string::npos) break;
  }
  out.back().role = FolderRole::Data;
  if (out.size() >= 2) out[out.size() - 2].role = FolderRole::Program;
  return out;
}

FolderDecision decideFolder(FolderRole role, const std::string& path, const FolderFacts& f) {
  const std::string q = base::quotePath(path);
  // Links are tested first because a junction also carries the directory attribute and would pass
  // below.
  if (f.exists && f.reparsePoint) {
    if (role == FolderRole::Profile) {
      return {FolderAction::Refuse, fmt::format("the folder {} is a link to another place", q)};
    }
    return {FolderAction::MoveAsideAndCreate, fmt::format("{} is a link to another place", q)};
  }
  if (!f.exists) return {FolderAction::Create, {}};
  if (!f.directory) {
    if (role == FolderRole::Profile) return {FolderAction::Refuse, fmt::format("{} is not a folder", q)};
    return {FolderAction::MoveAsideAndCreate, fmt::format("{} is not a folder", q)};
  }
  if (role != FolderRole::Data || !f.securityRead) return {FolderAction::Use, {}};
  if (!sameSid(f.ownerSid, kAdministratorsSid)) {
    return {FolderAction::MoveAsideAndCreate, fmt::format("{} is not owned by the administrators", q)};
  }
  // Also guards the dereference in the loop below; a list that is present but empty passes.
  if (!f.dacl || !f.daclProtected) {
    return {FolderAction::MoveAsideAndCreate, fmt::format("{} takes its access list from elsewhere", q)};
  }
  for (const Ace& a : *f.dacl) {
    if (!sameSid(a.sid, kAdministratorsSid) && !sameSid(a.sid, kSystemSid)) {
      return {FolderAction::MoveAsideAndCreate, fmt::format("{} lets others than the administrators in", q)};
    }
  }
  return {FolderAction::Use, {}};
}

// Trailing separators go first, or the suffix would name something inside the folder: "C:\a\" with
// stamp 7 gives "C:\a.untrusted-7".
std::string movedAsideName(std::string_view path, std::uint64_t stamp) {
  return fmt::format("{}.untrusted-{}", withoutTrailingSeparators(path), stamp);
}

}  // namespace shell::webview2
