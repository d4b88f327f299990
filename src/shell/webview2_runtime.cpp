/*
 * Judges facts that were gathered elsewhere: which browser DLL to load, whether an access list
 * lets others change a file, and how a failure is worded. chooseRuntime checks the version, then
 * the folder, then the DLL, and stops at the first problem. It reaches the disk only through the
 * dllProblem callback, so the rules can run on made-up facts. The functions share no changing
 * state; most refusals pass through missingRuntimeText, which adds the advice to install.
 */
#include "shell/webview2_runtime.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"

namespace shell::webview2 {

// Accepts "C:\Apps" but not "C:Apps", which depends on the drive's current folder, nor
// "\\server\share" or "C:/Apps".
bool absoluteLocalPath(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         p[2] == '\\';
}

// Stops at three characters, because "C:\" cut to "C:" would mean the drive's current folder and
// not its root.
std::string withoutTrailingSeparators(std::string_view p) {
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  return std::string(p);
}

namespace {

// Inside `parent` (any case), by plain names only: no "." or ".." and no
// forward slashes that could lead back out.
bool inside(std::string_view path, std::string_view parent) {
  if (path.find('/') != std::string_view::npos) return false;
  for (auto seg : base::split(path, '\\')) {
    if (seg == "." || seg == "..") return false;
  }
  while (!parent.empty() && parent.back() == '\\') parent.remove_suffix(1);
  // The separator after the parent is what keeps "C:\Program Files (x86)\Edge" from counting as
  // inside "C:\Program Files": character 16 is a space there. The size test comes first so that
  // this index exists. The parent itself is not inside, and an empty parent matches nothing.
  return !parent.empty() && path.size() > parent.size() + 1 && path[parent.size()] == '\\' &&
         base::toLowerAscii(path.substr(0, parent.size())) == base::toLowerAscii(parent);
}

// The four numbers of a dotted version, or nothing.
std::optional<std::array<unsigned long, 4>> versionNumbers(std::string_view v) {
  const auto parts = base::split(v, '.');
  if (parts.size() != 4) return std::nullopt;
  std::array<unsigned long, 4> n{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto p = parts[i];
    // Nine digits at most keep stoul from throwing: 999999999 fits the 32-bit unsigned long of
    // Windows, while ten digits might not.
    if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    n[i] = std::stoul(std::string(p));
  }
  return n;
}

}  // namespace

std::string runtimeArchFolder(Arch process, Arch /*host*/) {
  // The runtime installs a folder for every architecture the computer can
  // run; the DLL must match the process that loads it.
  switch (process) {
    case Arch::arm64: return "arm64";
    case Arch::x86: return "x86";
    case Arch::x64: break;
  }
  return "x64";
}

// For the folder "C:\Edge\" and an x64 process this gives
// "C:\Edge\EBWebView\x64\EmbeddedBrowserWebView.dll".
std::string runtimeDll(const std::string& folder, Arch process, Arch host) {
  return withoutTrailingSeparators(folder) + "\\EBWebView\\" + runtimeArchFolder(process, host) +
         "\\EmbeddedBrowserWebView.dll";
}

bool installedVersion(const std::optional<std::string>& pv) {
  if (!pv) return false;
  const auto n = versionNumbers(*pv);
  return n && *n != std::array<unsigned long, 4>{};
}

bool olderThanMinimum(std::string_view version) {
  // A runtime of a preview channel names it after the numbers.
  const auto n = versionNumbers(version.substr(0, version.find(' ')));
  return n && *n < *versionNumbers(kMinimumRuntimeVersion);
}

base::Result<std::string> chooseRuntime(
    const RuntimeFacts& f, const std::function<std::optional<std::string>(const std::string&)>& dllProblem) {
  if (!installedVersion(f.machineVersion)) {
    // A user's own installation only changes the explanation; it is refused either way.
    if (installedVersion(f.userVersion)) {
      return base::fail(missingRuntimeText(
          "it is installed for this user only, which a program with administrator rights does not use"));
    }
    return base::fail(missingRuntimeText("it is not installed"));
  }
  // The version can be dereferenced because installedVersion has just ruled out an empty one. The
  // folder tests below rely on their order in the same way.
  if (olderThanMinimum(*f.machineVersion)) return base::fail(oldRuntimeText(*f.machineVersion));
  if (!f.machineFolder || f.machineFolder->empty()) return base::fail(missingRuntimeText("its folder is not registered"));
  if (!absoluteLocalPath(*f.machineFolder)) {
    return base::fail(missingRuntimeText("its registered folder " + base::quotePath(*f.machineFolder) +
                                         " is not a full path on this computer"));
  }
  bool inProgramFiles = false;
  // With no known Program Files folder the result stays false and the runtime is refused.
  for (const auto& pf : f.programFiles) inProgramFiles = inProgramFiles || inside(*f.machineFolder, pf);
  if (!inProgramFiles) {
    return base::fail(missingRuntimeText("its registered folder " + base::quotePath(*f.machineFolder) +
                                         " is not inside Program Files"));
  }
  std::string dll = runtimeDll(*f.machineFolder, f.process, f.host);
  if (auto problem = dllProblem(dll)) return base::fail(missingRuntimeText(*problem));
  return dll;
}

// Leans towards true: a missing access list lets everyone in, and an owner outside the list above
// can rewrite the access list at will. Deny entries are not weighed against allow entries, so an
// allowed change counts even where a denial would cancel it.
bool writableByOthers(const std::optional<std::vector<Ace>>& dacl, const std::string& ownerSid) {
  static constexpr std::array<std::string_view, 3> kTrusted = {
      "S-1-5-18",      // SYSTEM
      "S-1-5-32-544",  // Administrators
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
  };
  auto trusted = [](std::string_view sid) {
    for (auto t : kTrusted) {
      if (base::toLowerAscii(sid) == base::toLowerAscii(t)) return true;
    }
    return false;
  };
  // Writing, appending or adding entries, extended attributes and
  // attributes, deleting children or the object, and changing the access
  // list or the owner; generic write and generic all contain them.
  constexpr std::uint32_t kChanging = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 |
                                      0x10000000;
  if (!dacl || !trusted(ownerSid)) return true;
  for (const Ace& a : *dacl) {
    // Inherit-only entries apply to children and not to this object. A read and execute mask such
    // as 0x1200A9 shares no bit with kChanging and passes; 0x1301BF contains 0x2 and counts as a
    // change.
    if (a.allow && !a.inheritOnly && (a.mask & kChanging) && !trusted(a.sid)) return true;
  }
  return false;
}

// The code is compared as unsigned to match the constants. An unlisted code reads "failed", and
// its number still follows: "choosing a file: access was denied (0x80070005)" is a listed one.
std::string failureText(std::string_view what, std::int32_t hr) {
  const auto code = static_cast<std::uint32_t>(hr);
  const char* meaning = "failed";
  switch (code) {
    case 0x80070002:
    case 0x80070003: meaning = "the WebView2 runtime's files were not found"; break;
    case 0x80070005: meaning = "access was denied"; break;
    case 0x8007139F: meaning = "the web view's data folder is in use by another program with other settings"; break;
    case 0x80010106: meaning = "the window's thread is not a single-threaded COM apartment"; break;
    case 0x8001010E: meaning = "called from a thread other than the window's"; break;
    case 0x80004002: meaning = "the WebView2 runtime is too old for this program"; break;
    case 0x80004001: meaning = "this WebView2 runtime does not offer it"; break;
    case 0x8007000E: meaning = "out of memory"; break;
    case 0x80004004: meaning = "the web view was closed"; break;
    case 0x80070057: meaning = "an argument was refused"; break;
    case 0x8007007E: meaning = "the runtime's DLL or one it needs could not be loaded"; break;
    case 0x8007007F: meaning = "the runtime's DLL lacks its entry point"; break;
    case 0x800700C1: meaning = "the runtime's DLL is not for this processor"; break;
    case 0x8007023E: meaning = "the web view's browser process ended"; break;
  }
  return fmt::format("{}: {} (0x{:08X})", what, meaning, code);
}

// `why` lands between a colon and a full stop, so pass a clause without a capital or closing stop.
std::string missingRuntimeText(std::string_view why) {
  return fmt::format(
      "Wren USB needs the Microsoft Edge WebView2 Runtime {} or later installed for all users of this computer: {}. "
      "Install the current runtime from {} and start Wren USB again",
      kMinimumRuntimeVersion, why, kDownloadPage);
}

std::string oldRuntimeText(std::string_view version) {
  return missingRuntimeText(fmt::format("the installed version is {}", version));
}

std::string schemeRefusedText() {
  return missingRuntimeText("the installed runtime ignored the page's own address scheme, as older versions do");
}

std::string environmentFailedText(std::int32_t hr) {
  return missingRuntimeText(
      fmt::format("the installed runtime did not start ({})", failureText("creating the web view environment", hr)));
}

}  // namespace shell::webview2
