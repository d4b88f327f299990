// The pure parts of the udisks2 path: its objects read from a reply, the
// call arguments, the error texts and which mount the service made for us.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "stick/drive.h"
#include "stick/linux/udisks.h"
#include "stick/linux/udisks_backend.h"

namespace {

using namespace stick::udisks;

std::string printed(GVariant* v) {
  g_variant_ref_sink(v);
  gchar* s = g_variant_print(v, TRUE);
  std::string out(s);
  g_free(s);
  g_variant_unref(v);
  return out;
}

TEST(Udisks, ErrorTexts) {
  struct Case {
    std::string name;
    bool changed;
    std::string holder;
    std::string want;
  };
  const std::string doing = "opening /dev/sdb";
  const Case cases[] = {
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", false, "",
       "The password request was cancelled; nothing was changed"},
      // Once the stick was written to, "nothing was changed" would be a lie.
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", true, "",
       "The password request was cancelled, so opening /dev/sdb did not happen"},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", false, "",
       "Opening /dev/sdb needs an administrator's password, but no password dialog could be shown (no polkit "
       "authentication agent is running): start Wren USB from a desktop session, or start it as root"},
      {"org.freedesktop.UDisks2.Error.NotAuthorized", false, "",
       "The system's policy does not allow opening /dev/sdb for you: ask an administrator, or start Wren USB as root"},
      {"org.freedesktop.UDisks2.Error.DeviceBusy", false, "bash, pid 4242",
       "/dev/sdb is in use by a program (bash, pid 4242); close it and try again"},
      {"org.freedesktop.UDisks2.Error.DeviceBusy", false, "", "/dev/sdb is in use by a program; close it and try again"},
      {"org.freedesktop.DBus.Error.ServiceUnknown", false, "",
       "preparing a stick needs the udisks2 service, which is not installed or not running: install and start udisks2 "
       "(package udisks2), or start Wren USB as root"},
      {"", false, "",
       "preparing a stick needs the udisks2 service, which cannot be reached (no system bus): install and start "
       "udisks2 (package udisks2), or start Wren USB as root"},
      {"org.freedesktop.DBus.Error.NoReply", false, "", "udisks2 did not answer while opening /dev/sdb: the message"},
      {"org.freedesktop.UDisks2.Error.Failed", false, "", "opening /dev/sdb: the message"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorFor(BusError{c.name, "the message"}, doing, c.changed, "/dev/sdb", c.holder).text(), c.want)
        << c.name;
  }
  EXPECT_TRUE(serviceMissing({"org.freedesktop.DBus.Error.NameHasNoOwner", ""}));
  EXPECT_FALSE(serviceMissing({"org.freedesktop.UDisks2.Error.Failed", ""}));
}

// What udisks2 2.9.4 answers for a stick with a dos table and two
// partitions, one mounted by the service for the user, plus its drive.
constexpr const char kObjects[] = R"(({
  objectpath '/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001': {
    'org.freedesktop.UDisks2.Drive': {'Removable': <true>}},
  objectpath '/org/freedesktop/UDisks2/block_devices/sda': {
    'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 2048>,
       'Drive': <objectpath '/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001'>,
       'IdLabel': <''>, 'IdType': <''>, 'IdVersion': <''>},
    'org.freedesktop.UDisks2.PartitionTable': {'Type': <'dos'>}},
  objectpath '/org/freedesktop/UDisks2/block_devices/sda1': {
    'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 2049>,
       'Drive': <objectpath '/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001'>,
       'IdLabel': <'WRENBOOT'>, 'IdType': <'vfat'>, 'IdVersion': <'FAT32'>},
    'org.freedesktop.UDisks2.Partition': {'Number': <uint32 1>, 'Offset': <uint64 1048576>,
       'Size': <uint64 4294967296>, 'Table': <objectpath '/org/freedesktop/UDisks2/block_devices/sda'>},
    'org.freedesktop.UDisks2.Filesystem': {'MountPoints': <[b'/media/wren/WRENBOOT']>}},
  objectpath '/org/freedesktop/UDisks2/block_devices/loop0': {
    'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 1792>, 'Drive': <objectpath '/'>},
    'org.freedesktop.UDisks2.Loop': {'BackingFile': <b'/tmp/x.img'>}}
},))";

TEST(Udisks, ObjectsOfAReply) {
  GVariant* reply = g_variant_parse(G_VARIANT_TYPE("(a{oa{sa{sv}}})"), kObjects, nullptr, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_ref_sink(reply);
  const auto objects = parseManagedObjects(reply);
  g_variant_unref(reply);
  ASSERT_EQ(objects.size(), 3u);  // the drive is no block device
  const std::string drive = "/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001";
  EXPECT_EQ(objects[0], (BlockObject{"/org/freedesktop/UDisks2/block_devices/sda", makedev(8, 0), drive, "", "", "",
                                     false, {}, true, 0, "", 0, 0}));
  EXPECT_EQ(objects[1], (BlockObject{"/org/freedesktop/UDisks2/block_devices/sda1", makedev(8, 1), drive, "WRENBOOT",
                                     "vfat", "FAT32", true, {"/media/wren/WRENBOOT"}, false, 1,
                                     "/org/freedesktop/UDisks2/block_devices/sda", 1048576, 4294967296}));
  EXPECT_EQ(objects[2].drive, "/");
  EXPECT_FALSE(objects[2].filesystem);
  ASSERT_NE(findByDevno(objects, makedev(8, 1)), nullptr);
  EXPECT_EQ(findByDevno(objects, makedev(8, 1))->label, "WRENBOOT");
  EXPECT_EQ(findByDevno(objects, makedev(8, 16)), nullptr);
  // Anything but a reply of that type gives nothing.
  EXPECT_TRUE(parseManagedObjects(nullptr).empty());
  GVariant* other = g_variant_ref_sink(g_variant_new("(s)", "x"));
  EXPECT_TRUE(parseManagedObjects(other).empty());
  g_variant_unref(other);
}

TEST(Udisks, CallArguments) {
  auto layout = stickLayout(16ULL << 30);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->size(), 2u);
  EXPECT_EQ((*layout)[0], (NewPartition{1ULL << 20, 4096ULL << 20, "0x0c", "vfat", "WRENBOOT"}));
  EXPECT_EQ((*layout)[1], (NewPartition{4097ULL << 20, 0, "0x07", "exfat", "WREN"}));
  // The data partition needs a MiB after the boot partition's end.
  EXPECT_FALSE(stickLayout((4097ULL << 20) + (1 << 20)));
  EXPECT_TRUE(stickLayout((4097ULL << 20) + (2 << 20)));

  EXPECT_EQ(printed(createPartitionArgs((*layout)[0])),
            "(uint64 1048576, uint64 4294967296, '0x0c', '', {'auth.no_user_interaction': <false>}, 'vfat', "
            "{'auth.no_user_interaction': <false>, 'label': <'WRENBOOT'>})");
  EXPECT_EQ(printed(options("'flags': <42>")), "{'auth.no_user_interaction': <false>, 'flags': <42>}");

  // The held descriptor never claims the disk (the service partitions and
  // mounts it meanwhile); the short check does.
  EXPECT_EQ(openFlags(false) & O_EXCL, 0);
  EXPECT_EQ(openFlags(false) & (O_DIRECT | O_SYNC | O_CLOEXEC), O_DIRECT | O_SYNC | O_CLOEXEC);
  EXPECT_EQ(openFlags(true) & (O_EXCL | O_DIRECT), O_EXCL);
}

TEST(Udisks, WhichMountIsOurs) {
  // id parent major:minor root point options - type source superoptions
  const std::string info =
      "30 1 8:1 / /media/wren/WRENBOOT rw,nosuid,nodev,relatime shared:1 - vfat /dev/sda1 "
      "rw,uid=1000,gid=1000,fmask=0022,flush\n"
      "31 1 8:2 / /media/bob/WREN rw,nosuid,nodev - exfat /dev/sda2 rw,uid=1001,gid=1001\n"
      "32 1 8:17 / /mnt/sys rw - vfat /dev/sdb1 rw\n"
      "33 1 8:18 / /media/wren/RO ro,nosuid - vfat /dev/sdb2 ro,uid=1000\n"
      "34 1 8:33 /folder /media/wren/BIND rw - vfat /dev/sdc1 rw,uid=1000\n"
      "35 1 8:34 / /run/media/wren/MY\\040STICK rw - exfat /dev/sdc2 rw,uid=1000,gid=1000\n"
      "36 1 8:49 / /media/wrenfoo/X rw - vfat /dev/sdd1 rw,uid=1000\n";
  struct Case {
    dev_t devno;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {makedev(8, 1), "/media/wren/WRENBOOT"},      // the service's mount for us
      {makedev(8, 2), std::nullopt},                 // another user's
      {makedev(8, 17), std::nullopt},                // the system's
      {makedev(8, 18), std::nullopt},                // ours, but read-only
      {makedev(8, 33), std::nullopt},                // a folder bound elsewhere
      {makedev(8, 34), "/run/media/wren/MY STICK"},  // the other layout, escaped
      {makedev(8, 49), std::nullopt},                // a user whose name only starts like ours
      {makedev(8, 65), std::nullopt},                // not mounted at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mountFor(info, c.devno, 1000, "wren"), c.want) << major(c.devno) << ":" << minor(c.devno);
  }
  EXPECT_EQ(mountsOfDevno(info, makedev(8, 2)), std::vector<std::string>{"/media/bob/WREN"});
  EXPECT_EQ(mountsOfDevno(info, makedev(8, 33)), std::vector<std::string>{"/media/wren/BIND"});
  EXPECT_TRUE(mountsOfDevno(info, makedev(8, 65)).empty());
}

// Without the service (here: no system bus at all) the drives are listed
// all the same, and a preparation says what it needs before it touches
// anything. The fake machine's numbers are ones no block driver has.
TEST(Udisks, WithoutTheService) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("wren-udisks-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto put = [&](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  const fs::path disk = root / "sys/devices/pci0000:00/usb1/1-1/host0/block/sdz";
  put(root / "sys/devices/pci0000:00/usb1/1-1/idVendor", "46f4\n");
  put(disk / "dev", "1100:0\n");
  put(disk / "size", "33554432\n");
  put(disk / "diskseq", "42\n");
  put(disk / "hidden", "0\n");
  put(disk / "queue/logical_block_size", "512\n");
  put(disk / "sdz1/partition", "1\n");
  put(disk / "sdz1/dev", "1100:1\n");
  put(disk / "sdz1/size", "1048576\n");
  fs::create_directories(root / "sys/block");
  fs::create_directory_symlink("../devices/pci0000:00/usb1/1-1/host0/block/sdz", root / "sys/block/sdz");
  put(root / "proc/self/mountinfo", "1 0 1200:0 / / rw - ext4 /dev/vdz rw\n");
  put(root / "proc/swaps", "Filename Type Size Used Priority\n");
  fs::create_directories(root / "dev");
  const std::string bus = "unix:path=" + (root / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);

  stick::UdisksBackend b(stick::LinuxRoots{(root / "sys").string(), (root / "dev").string(), (root / "proc").string()});
  auto listed = b.listDisks();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].device, "/dev/sdz");
  EXPECT_EQ((*listed)[0].disk.Bus, "USB");
  EXPECT_EQ((*listed)[0].disk.Volumes.size(), 1u);

  stick::Drive drive;
  drive.Device = "/dev/sdz";
  drive.ID = "42";
  const auto ctx = base::Context::background();
  auto m = b.partition(ctx, stick::Logf(), drive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "preparing a stick needs the udisks2 service, which cannot be reached (no system bus): install and start "
            "udisks2 (package udisks2), or start Wren USB as root");
  // Another disk under the name: said before the service is asked.
  drive.ID = "41";
  m = b.locate(ctx, stick::Logf(), drive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().find("preparing a stick needs"), std::string::npos) << m.error().text();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  fs::remove_all(root);
}

}  // namespace
