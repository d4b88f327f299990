// Where the Windows window's web view keeps its data, and what is done with
// a folder found there.
#include <gtest/gtest.h>

#include "shell/webview2_data_folder.h"

namespace {

using shell::webview2::Ace;
using shell::webview2::FolderAction;
using shell::webview2::FolderFacts;
using shell::webview2::FolderRole;

// Checks the decisions about the web view's data folder: where it lies, which folders on the way
// are looked at, what is done with each, and the name a rejected one gets. Paths and facts are
// passed in as plain values, and the tests create no folder. The role that foldersOnPath gives a
// folder is also the first input of decideFolder, which returns an action and, where it rejects
// what it found, a reason.
TEST(WebView2DataFolder, Path) {
  struct Case {
    const char* base;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"C:\\Users\\me\\AppData\\Local", "C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2"},
      {"C:\\Users\\me\\AppData\\Local\\", "C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2"},
      {"d:\\profiles\\me", "d:\\profiles\\me\\Wren USB\\WebView2"},
      {"", nullptr},
      {"AppData\\Local", nullptr},
      {".", nullptr},
      {"\\\\server\\profiles\\me", nullptr},
  };
  // A base must start with a drive letter and a root. Empty, relative and network paths are
  // refused, and a trailing separator does not lead to a doubled one.
  for (const auto& c : cases) {
    auto r = shell::webview2::userDataFolder(c.base);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.base;
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_FALSE(r.has_value()) << c.base;
    }
  }
}

// Folders are listed from the outermost inwards, without the profile itself. The role follows from
// the position: the last is Data, the one before it Program, and those above are Profile. For
// D:\Local\Wren USB\WebView2 that makes D:\Local the only Profile folder. An empty profile is
// treated like one that does not contain the data folder, so the list starts below the drive's
// root.
TEST(WebView2DataFolder, FoldersCheckedBelowTheProfile) {
  using P = std::vector<std::pair<std::string, FolderRole>>;
  struct Case {
    const char* profile;
    const char* data;
    P want;
  } cases[] = {
      {"C:\\Users\\me", "C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2",
       {{"C:\\Users\\me\\AppData", FolderRole::Profile},
        {"C:\\Users\\me\\AppData\\Local", FolderRole::Profile},
        {"C:\\Users\\me\\AppData\\Local\\Wren USB", FolderRole::Program},
        {"C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2", FolderRole::Data}}},
      // The profile's spelling may differ in case; a trailing separator.
      {"c:\\users\\ME\\", "C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2",
       {{"C:\\Users\\me\\AppData", FolderRole::Profile},
        {"C:\\Users\\me\\AppData\\Local", FolderRole::Profile},
        {"C:\\Users\\me\\AppData\\Local\\Wren USB", FolderRole::Program},
        {"C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2", FolderRole::Data}}},
      // Local application data moved out of the profile: every folder
      // below the drive's root, and a look-alike is no profile.
      {"C:\\Users\\me", "D:\\Local\\Wren USB\\WebView2",
       {{"D:\\Local", FolderRole::Profile},
        {"D:\\Local\\Wren USB", FolderRole::Program},
        {"D:\\Local\\Wren USB\\WebView2", FolderRole::Data}}},
      {"C:\\Users\\me", "C:\\Users\\mex\\Wren USB\\WebView2",
       {{"C:\\Users", FolderRole::Profile},
        {"C:\\Users\\mex", FolderRole::Profile},
        {"C:\\Users\\mex\\Wren USB", FolderRole::Program},
        {"C:\\Users\\mex\\Wren USB\\WebView2", FolderRole::Data}}},
      {"", "C:\\L\\Wren USB\\WebView2",
       {{"C:\\L", FolderRole::Profile},
        {"C:\\L\\Wren USB", FolderRole::Program},
        {"C:\\L\\Wren USB\\WebView2", FolderRole::Data}}},
  };
  for (const auto& c : cases) {
    P got;
    for (const auto& f : shell::webview2::foldersOnPath(c.profile, c.data)) got.emplace_back(f.path, f.role);
    // Comparing whole lists also catches a wrong order or an extra folder.
    EXPECT_EQ(got, c.want) << c.profile << " " << c.data;
  }
}

// The same finding leads to different actions by role: a link or a file is refused at a Profile
// folder, but moved aside and replaced at a Program or Data folder. A missing folder is created in
// all three roles. Owner and access list count for the Data folder, while a Program folder owned
// by the user is used as it is.
TEST(WebView2DataFolder, Decision) {
  const std::string admins = "S-1-5-32-544", system = "S-1-5-18", me = "S-1-5-21-1-2-3-1001",
                    users = "S-1-5-32-545";
  constexpr std::uint32_t kFull = 0x1F01FF;
  // An existing ordinary folder, or a link to one; the security fields keep their defaults.
  auto folder = [](bool reparse = false) {
    FolderFacts f;
    f.exists = true;
    f.directory = true;
    f.reparsePoint = reparse;
    return f;
  };
  // The access list is optional because two cases must stay apart: nullopt means there is none,
  // which on Windows lets everyone in, and an empty list lets nobody in. The table rejects the
  // first and uses the second.
  auto secured = [&](std::string owner, bool isProtected, std::optional<std::vector<Ace>> dacl) {
    FolderFacts f = folder();
    f.ownerSid = std::move(owner);
    f.daclProtected = isProtected;
    f.dacl = std::move(dacl);
    return f;
  };
  // Administrators and SYSTEM are the accounts that may appear in the list. They need not both be
  // there: the row with lower-case SIDs has an entry for SYSTEM alone and passes.
  const std::vector<Ace> ours = {{true, false, admins, kFull}, {true, false, system, kFull}};
  FolderFacts missing, file;
  // The directory flag stays unset, which is what makes this a file.
  file.exists = true;
  // Both findings apply here, and the table expects "is a link", so the link has to be tested
  // before the kind of file.
  FolderFacts linkToFile;  // a link's own attributes: a reparse point, maybe not a folder
  linkToFile.exists = true;
  linkToFile.reparsePoint = true;
  FolderFacts wine = folder();
  // The owner set below would be rejected if it counted. With securityRead false, owner and access
  // list are left out of the decision and the folder is used.
  wine.securityRead = false;
  wine.ownerSid = me;

  struct Case {
    const char* name;
    FolderRole role;
    FolderFacts facts;
    FolderAction want;
    const char* why;  // a piece of the reason
  } cases[] = {
      {"profile folder", FolderRole::Profile, folder(), FolderAction::Use, ""},
      {"profile folder is a junction", FolderRole::Profile, folder(true), FolderAction::Refuse, "is a link"},
      {"profile folder is a file", FolderRole::Profile, file, FolderAction::Refuse, "is not a folder"},
      {"profile folder missing", FolderRole::Profile, missing, FolderAction::Create, ""},
      {"program folder, the user's", FolderRole::Program, secured(me, false, std::vector<Ace>{{true, false, me, kFull}}),
       FolderAction::Use, ""},
      {"program folder is a junction", FolderRole::Program, folder(true), FolderAction::MoveAsideAndCreate,
       "is a link"},
      {"program folder is a file", FolderRole::Program, file, FolderAction::MoveAsideAndCreate, "is not a folder"},
      {"program folder missing", FolderRole::Program, missing, FolderAction::Create, ""},
      {"data folder as made", FolderRole::Data, secured(admins, true, ours), FolderAction::Use, ""},
      {"data folder, SID spelt in lower case", FolderRole::Data,
       secured("s-1-5-32-544", true, std::vector<Ace>{{true, false, "s-1-5-18", kFull}}), FolderAction::Use, ""},
      {"data folder missing", FolderRole::Data, missing, FolderAction::Create, ""},
      {"data folder is a junction", FolderRole::Data, folder(true), FolderAction::MoveAsideAndCreate, "is a link"},
      {"data folder is a link to a file", FolderRole::Data, linkToFile, FolderAction::MoveAsideAndCreate,
       "is a link"},
      {"data folder is a file", FolderRole::Data, file, FolderAction::MoveAsideAndCreate, "is not a folder"},
      {"made by an earlier version for the account", FolderRole::Data,
       secured(me, true, std::vector<Ace>{{true, false, me, kFull}}), FolderAction::MoveAsideAndCreate,
       "not owned by the administrators"},
      {"owned by SYSTEM", FolderRole::Data, secured(system, true, ours), FolderAction::MoveAsideAndCreate,
       "not owned by the administrators"},
      {"owner unreadable", FolderRole::Data, secured("", true, ours), FolderAction::MoveAsideAndCreate,
       "not owned by the administrators"},
      {"inherits from the profile", FolderRole::Data, secured(admins, false, ours), FolderAction::MoveAsideAndCreate,
       "access list from elsewhere"},
      {"no access list at all", FolderRole::Data, secured(admins, true, std::nullopt),
       FolderAction::MoveAsideAndCreate, "access list from elsewhere"},
      {"the user let in", FolderRole::Data,
       secured(admins, true, std::vector<Ace>{{true, false, admins, kFull}, {true, false, me, 0x1}}),
       FolderAction::MoveAsideAndCreate, "lets others"},
      {"users let in for children", FolderRole::Data,
       secured(admins, true, std::vector<Ace>{{true, false, admins, kFull}, {true, true, users, kFull}}),
       FolderAction::MoveAsideAndCreate, "lets others"},
      {"empty access list (nobody in)", FolderRole::Data, secured(admins, true, std::vector<Ace>{}),
       FolderAction::Use, ""},
      {"no access lists to read (Wine)", FolderRole::Data, wine, FolderAction::Use, ""},
      {"a junction where no access lists are read", FolderRole::Data,
       [] {
         // The link check still applies when no access list could be read.
         FolderFacts f;
         f.exists = f.directory = f.reparsePoint = true;
         f.securityRead = false;
         return f;
       }(),
       FolderAction::MoveAsideAndCreate, "is a link"},
  };
  const std::string path = "C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2";
  for (const auto& c : cases) {
    // The same path serves all rows; the role argument carries the difference.
    const auto d = shell::webview2::decideFolder(c.role, path, c.facts);
    EXPECT_EQ(d.action, c.want) << c.name;
    // These actions need no reason, and it must be exactly empty. A search would not show that,
    // since an empty piece is found in any text.
    if (c.want == FolderAction::Use || c.want == FolderAction::Create) {
      EXPECT_EQ(d.why, "") << c.name;
    } else {
      EXPECT_NE(d.why.find(c.why), std::string::npos) << c.name << ": " << d.why;
      // The reason must also name the folder, in quotes.
      EXPECT_NE(d.why.find("\"C:\\Users\\me\\AppData\\Local\\Wren USB\\WebView2\""), std::string::npos)
          << d.why;
    }
  }
}

// The new name stays in the same parent folder and ends in the number passed in, which needs 64
// bits. A trailing separator is removed first; otherwise the suffix would name something inside
// the folder. So "C:\L\Wren USB\" with 7 becomes "C:\L\Wren USB.untrusted-7".
TEST(WebView2DataFolder, MovedAsideBesideItself) {
  EXPECT_EQ(shell::webview2::movedAsideName("C:\\L\\Wren USB\\WebView2", 133000000000000000ULL),
            "C:\\L\\Wren USB\\WebView2.untrusted-133000000000000000");
  EXPECT_EQ(shell::webview2::movedAsideName("C:\\L\\Wren USB\\", 7), "C:\\L\\Wren USB.untrusted-7");
}

}  // namespace
