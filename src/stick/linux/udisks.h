// The disk service udisks2, reached over the system bus with GDBus: what a
// preparation run by the logged-in user asks of it (erase and partition,
// format, mount, open the raw disk, power off), the objects it shows for
// the kernel's block devices, and its errors in words a person
// understands. The pure parts (reading its objects, building the call
// arguments, the error texts, which mount it made for us) are separate
// from the calls, so that they can be tested without the service.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace stick::udisks {

using base::Ctx;
using base::Error;
using base::Result;

// One block device as udisks2 shows it.
struct BlockObject {
  std::string path;  // /org/freedesktop/UDisks2/block_devices/sdb1
  dev_t devno = 0;
  std::string drive;  // object path of its drive, "/" when none
  std::string label;  // IdLabel
  std::string type;   // IdType: vfat, exfat, …
  std::string version;  // IdVersion: FAT32, …
  bool filesystem = false;      // has the Filesystem interface
  std::vector<std::string> mountPoints;
  bool partitionTable = false;  // has the PartitionTable interface
  int partNumber = 0;           // Partition.Number, 0 when not a partition
  std::string table;            // Partition.Table
  std::uint64_t offset = 0;     // Partition.Offset in bytes
  std::uint64_t size = 0;       // Partition.Size in bytes
  bool operator==(const BlockObject&) const = default;
};

// The block objects of a reply to ObjectManager.GetManagedObjects
// (a{oa{sa{sv}}}), in the reply's order.
std::vector<BlockObject> parseManagedObjects(GVariant* reply);
const BlockObject* findByDevno(const std::vector<BlockObject>& objects, dev_t devno);

// A partition to create on the freshly erased disk.
struct NewPartition {
  std::uint64_t offset = 0;  // bytes
  std::uint64_t size = 0;    // bytes; 0 for "up to the end of the disk"
  std::string type;          // MBR type: "0x0c", "0x07"
  std::string fsType;        // "vfat", "exfat"
  std::string label;
  bool operator==(const NewPartition&) const = default;
};

// The stick's layout: FAT32 WRENBOOT from 1 MiB, 4096 MiB, then exFAT WREN
// from the next MiB to the end. Fails when the disk is too small.
Result<std::vector<NewPartition>> stickLayout(std::uint64_t diskBytes);

// The interface of udisks2's block objects.
inline constexpr const char kBlockIface[] = "org.freedesktop.UDisks2.Block";

// The options every call carries ("auth.no_user_interaction" false, so
// that polkit may ask for a password), plus `extra` (a text of GVariant
// entries such as `'label': <'WREN'>`); a floating a{sv}.
GVariant* options(std::string_view extra = {});
// The arguments of PartitionTable.CreatePartitionAndFormat for `p`.
GVariant* createPartitionArgs(const NewPartition& p);

// The flags an opened raw disk descriptor must carry: O_EXCL only for the
// short check that nothing claims the disk; the held descriptor goes past
// the cache without claiming it, so that the service can still partition
// and mount.
int openFlags(bool exclusive);

// A failed call as the bus reports it: the remote error's name (empty
// when the bus itself failed) and its message; `ended` holds the run's
// own error when the call was given up because the run was cancelled.
struct BusError {
  std::string name;
  std::string message;
  std::optional<Error> ended;
};

// What the service shows of a step of the partitioning: done (the object
// that shows it, in `path`), a new partition without its file system yet,
// or nothing yet.
enum class Shown { Done, NoFileSystem, Nothing };
struct StepSeen {
  Shown shown = Shown::Nothing;
  std::string path;
  bool operator==(const StepSeen&) const = default;
};
// The new, empty partition table on disk object `disk`.
StepSeen newTableSeen(const std::vector<BlockObject>& objects, const std::string& disk);
// Partition `number` of `disk` at p.offset with p's file system and label.
StepSeen newPartitionSeen(const std::vector<BlockObject>& objects, const std::string& disk, int number,
                          const NewPartition& p);

// Whether a call failed only in its last part: udisks2 did the work, then
// gave up waiting (20 s) for udev to report the result to it.
bool waitedInVain(const BusError& e);

// The texts a person reads, in one place.
inline constexpr const char kDismissed[] = "The password request was cancelled; nothing was changed";
inline constexpr const char kDismissedLater[] = "The password request was cancelled, so {} did not happen";
inline constexpr const char kNoAgent[] =
    "{} needs an administrator's password, but no password dialog could be shown (no polkit authentication agent "
    "is running): start Wren USB from a desktop session, or start it as root";
inline constexpr const char kPasswordNotGiven[] =
    "The administrator's password was not given or not accepted; nothing was changed";
inline constexpr const char kNotAuthorized[] =
    "The system's policy does not allow {} for you: ask an administrator, or start Wren USB as root";
inline constexpr const char kNoService[] =
    "preparing a stick needs the udisks2 service, which {}: install and start udisks2 (package udisks2), or start "
    "Wren USB as root";
inline constexpr const char kServiceNotRunning[] = "is not running on this computer";
inline constexpr const char kNoSystemBus[] = "cannot be reached (no system bus)";
inline constexpr const char kMountedElsewhere[] =
    "{} is mounted at {} by another user or by the system; unmount it and try again";
inline constexpr const char kBusy[] = "{} is in use by a program ({}); close it and try again";
inline constexpr const char kBusyUnknown[] = "{} is in use by a program; close it and try again";

// What a failed call means, for the action `doing` ("erasing /dev/sdb",
// "opening /dev/sdb"); `changed` tells whether the stick was already
// changed; `device` and `holder` (a program holding it, when one is known)
// fill in a busy device.
Error errorFor(const BusError& e, std::string_view doing, bool changed, std::string_view device,
               std::string_view holder = {});

// The same for the opening at the start, the one call that may ask for a
// password: when polkit said beforehand that it would ask (`asked`), a
// refusal means the password was not given or not accepted (a text agent
// reports a prompt given up, and every agent a wrong password, as a plain
// refusal), not that the policy says no.
Error openingRefused(const BusError& e, bool asked, std::string_view doing, std::string_view device);

// Whether the error says the service is not there at all.
bool serviceMissing(const BusError& e);

// What stands in the way of preparing a stick, as the sentence the stick
// screen shows (kNoService's), or nothing. Root prepares the stick itself;
// the user needs the service on the system bus, running or startable on
// demand.
std::optional<std::string> preparingNeeds(bool root);

// The mount that udisks2 made for user `uid` (named `user`) of the
// partition `devno`, in the text of /proc/self/mountinfo: its mount point
// under /media/<user>/ or /run/media/<user>/, with the options uid=<uid>.
// A mount of that partition made by anyone else (another user, the
// system, a desktop's FUSE helper) is not ours.
std::optional<std::string> mountFor(std::string_view mountinfo, dev_t devno, uid_t uid, std::string_view user);
// Every mount point of the partition `devno` in that text (also where only
// a folder of it is mounted), as written there (octal escapes).
std::vector<std::string> mountsOfDevno(std::string_view mountinfo, dev_t devno);

// A connection to the system bus and calls to the service.
class Client {
 public:
  // Connects to the system bus (a connection of its own, closed with the
  // client); fails with kNoService's text.
  static Result<std::unique_ptr<Client>> connect();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Whether polkit would ask for a password before allowing `action` to
  // this connection (neither granted nor refused outright); nothing when
  // polkit cannot tell.
  std::optional<bool> needsPassword(const Ctx& ctx, const char* action);

  // All block objects now.
  Result<std::vector<BlockObject>> blocks(const Ctx& ctx = nullptr);

  // One method call; `args` is a floating tuple (taken). `interactive`
  // calls may show a password dialog: they allow it and wait as long as a
  // person types. The call is given up as soon as `ctx` ends (null: never).
  // The reply (owned by the caller, g_variant_unref), or the error as the
  // bus gave it.
  std::optional<GVariant*> call(const Ctx& ctx, const std::string& path, const char* iface, const char* method,
                                GVariant* args, bool interactive, BusError& err, int* fdOut = nullptr,
                                const char* service = nullptr);

 private:
  explicit Client(GDBusConnection* c) : bus_(c) {}
  GDBusConnection* bus_;
};

// udisks2 waits 20 s for udev to report what a step of the partitioning
// did and fails the step when that takes longer (seen on a busy machine
// after the stick was plugged in again), although the step itself was
// done. Such a step counts as done once the service shows its result
// (`look`, which gives the object that shows it); a new partition `p`
// that still shows no file system after two rescans is formatted once
// more. Fails with the step's own error `first` when nothing shows.
// `note` gets the lines for the run's log.
struct Patience {
  int rescanAt = 10;  // looks, one `tick` apart, before udev is asked to read the partition again
  int within = 40;    // looks before giving up (or formatting again)
  std::chrono::milliseconds tick{1000};
};
using LookFn = std::function<StepSeen(const std::vector<BlockObject>&)>;
Result<std::string> awaitShown(Client& client, const Ctx& ctx, const BusError& first, const std::string& doing,
                               const std::string& device, const NewPartition* p, const LookFn& look,
                               const std::function<void(const std::string&)>& note, const Patience& patience = {});

}  // namespace stick::udisks
