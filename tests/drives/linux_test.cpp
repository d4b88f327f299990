// The Linux listing over fake sysfs trees laid out like real machines, and
// once over this machine's own /sys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "stick/drives.h"
#include "stick/linux/backend.h"
#include "stick/linux/preparation.h"
#include "stick/linux/refusals.h"
#include "fake_backend.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using stick::ListedDisk;
using stick::Volume;
using testing_support::ScopedEnv;
using testing_support::shell;
using testing_support::TempDir;

// A fake /sys, /dev and /proc. Disks are made where the kernel puts them
// (under devices/…), with /sys/block/<name> a relative link to them, as on a
// real machine, so the backend finds buses by walking the real path.
//
// The backend opens a device only by the numbers sysfs gives for it, so
// the fake tree's numbers are ones no block driver can have (majors above
// 511): nothing of this machine is ever opened through them. A device
// whose content matters is backed by a loop device of the test's own
// (backWith), whose real numbers it then carries in sysfs, in the mount
// table and in a node in the fake /dev.
class FakeMachine {
 public:
  FakeMachine() = default;
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;
  ~FakeMachine() {
    for (const auto& [loop, file] : loops_) {
      // Only while it still has our file behind it.
      std::string b = testing_support::readFile(fmt::format("/sys/block/{}/loop/backing_file",
                                                            fs::path(loop).filename().string()));
      while (!b.empty() && b.back() == '\n') b.pop_back();
      if (b == file) shell(fmt::format("losetup -d '{}'", loop));
    }
  }

  fs::path sys() const { return tmp_.path() / "sys"; }
  fs::path dev() const { return tmp_.path() / "dev"; }
  stick::LinuxRoots roots() const {
    return {sys().string(), dev().string(), (tmp_.path() / "proc").string()};
  }

  void write(const fs::path& p, std::string_view content) const {
    fs::create_directories(p.parent_path());
    testing_support::writeFile(p.string(), content);
  }

  // The numbers the fake tree gives for `devno` ("8:17").
  std::string no(const std::string& devno) const {
    if (const auto it = real_.find(devno); it != real_.end()) return it->second;
    unsigned maj = 0, min = 0;
    if (std::sscanf(devno.c_str(), "%u:%u", &maj, &min) != 2 || maj == 0) return devno;
    return fmt::format("{}:{}", maj + 1000, min);
  }

  // A disk whose block directory is devices/<parent>/<name>, `device` (if
  // not empty) the link to its parent device, relative to that directory.
  fs::path disk(const std::string& parent, const std::string& name, const std::string& devno, std::int64_t sectors,
                std::int64_t seq, const std::string& device = "../..", int logical = 512) {
    const fs::path dir = sys() / "devices" / parent / name;
    write(dir / "dev", no(devno) + "\n");
    write(dir / "size", fmt::format("{}\n", sectors));
    write(dir / "diskseq", fmt::format("{}\n", seq));
    write(dir / "queue" / "logical_block_size", fmt::format("{}\n", logical));
    write(dir / "hidden", "0\n");
    if (!device.empty()) fs::create_directory_symlink(device, dir / "device");
    fs::create_directories(sys() / "block");
    fs::create_directory_symlink(fs::path("..") / "devices" / parent / name, sys() / "block" / name);
    devFile_[name] = {dir / "dev", devno};
    return dir;
  }

  void partition(const fs::path& diskDir, const std::string& name, int number, const std::string& devno,
                 std::int64_t sectors) {
    write(diskDir / name / "partition", fmt::format("{}\n", number));
    write(diskDir / name / "dev", no(devno) + "\n");
    write(diskDir / name / "size", fmt::format("{}\n", sectors));
    devFile_[name] = {diskDir / name / "dev", devno};
  }

  void slaves(const fs::path& dir, std::initializer_list<const char*> names) const {
    fs::create_directories(dir / "slaves");
    for (const char* n : names) fs::create_directory_symlink(fs::path("../..") / n, dir / "slaves" / n);
  }

  // A file standing in for a device's content.
  fs::path file(const std::string& node) const { return tmp_.path() / "images" / node; }

  // A file system image standing in for the device's content.
  void image(const std::string& node, const std::string& mkfs) {
    fs::create_directories(file(node).parent_path());
    const std::string path = file(node).string();
    ASSERT_EQ(shell(fmt::format("truncate -s 40M '{0}' && {1} '{0}' >/dev/null 2>&1", path, mkfs)), 0) << mkfs;
    backWith(node);
  }

  // Attaches file(node) to a loop device of our own and gives the node its
  // numbers; false (and the node stays without content) where this
  // machine cannot (not root, no free loop device).
  bool backWith(const std::string& node) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control")) return backed_ = false;
    const std::string f = fs::canonical(file(node)).string();
    const auto loop = testing_support::capture(fmt::format("losetup --find --show '{}' 2>/dev/null", f));
    if (!loop || loop->empty()) return backed_ = false;
    loops_.emplace_back(*loop, f);
    struct stat st{};
    if (::stat(loop->c_str(), &st) != 0) return backed_ = false;
    const auto& [dev, original] = devFile_.at(node);
    real_[original] = fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
    write(dev, real_[original] + "\n");
    fs::create_directories(this->dev());
    ::unlink((this->dev() / node).c_str());
    return ::mknod((this->dev() / node).c_str(), S_IFBLK | 0600, st.st_rdev) == 0;
  }
  // Every backWith so far worked.
  bool backed() const { return backed_; }

  // The mount table (with the tree's numbers) and the swap areas.
  void proc(std::string_view mountinfo, std::string_view swaps) const {
    std::string table;
    for (const auto line : base::split(mountinfo, '\n')) {
      if (line.empty()) continue;
      std::vector<std::string> f;
      for (const auto w : base::split(line, ' ')) f.emplace_back(w);
      if (f.size() > 2) f[2] = no(f[2]);
      table += fmt::format("{}\n", fmt::join(f, " "));
    }
    write(tmp_.path() / "proc" / "self" / "mountinfo", table);
    write(tmp_.path() / "proc" / "swaps", swaps);
  }

 private:
  TempDir tmp_;
  std::map<std::string, std::pair<fs::path, std::string>> devFile_;  // name: its dev attribute, its numbers as given
  std::map<std::string, std::string> real_;                         // numbers as given: a loop device's
  std::vector<std::pair<std::string, std::string>> loops_;           // attached: device, file
  bool backed_ = true;
};

constexpr const char* kUsbHost = "pci0000:00/0000:00:14.0";

// A laptop: NVMe system disk (EFI partition, LUKS with LVM inside holding /
// and swap), a second NVMe, a SATA disk with a swap partition and another
// SATA disk, a USB stick with two partitions, a USB SSD, an SD card in the
// built-in reader, a virtio disk, a CD drive, zram, an unused loop device
// and one with a test image.
class LaptopTree : public ::testing::Test {
 protected:
  FakeMachine m;

  void SetUp() override {
    // NVMe system disk; the root sits on dm-1 (LVM) on dm-0 (LUKS) on p2.
    const auto nvme0 = m.disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "259:0", 1000215216, 1, "..");
    m.write(nvme0.parent_path() / "model", "Samsung SSD 970 EVO Plus 500GB          \n");
    m.write(nvme0.parent_path() / "serial", "S4EVNX0N123456\n");
    m.partition(nvme0, "nvme0n1p1", 1, "259:1", 1048576);
    m.partition(nvme0, "nvme0n1p2", 2, "259:2", 999164559);
    const auto dm0 = m.disk("virtual/block", "dm-0", "254:0", 999131791, 2, "");
    m.slaves(dm0, {"nvme0n1p2"});
    const auto dm1 = m.disk("virtual/block", "dm-1", "254:1", 900000000, 3, "");
    m.write(dm1 / "dm" / "name", "vg-root\n");
    m.slaves(dm1, {"dm-0"});
    const auto dm2 = m.disk("virtual/block", "dm-2", "254:2", 16777216, 4, "");
    m.slaves(dm2, {"dm-0"});

    // A second NVMe disk: built in, not the system's.
    const auto nvme1 = m.disk("pci0000:00/0000:00:1c.4/0000:3e:00.0/nvme/nvme1", "nvme1n1", "259:5", 1953525168, 5, "..");
    m.write(nvme1.parent_path() / "model", "WD Blue SN570 1TB\n");
    m.write(nvme1.parent_path() / "serial", "22123A456789\n");

    // SATA disk whose first partition is swap.
    const auto sda = m.disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block", "sda", "8:0", 1953525168, 6);
    m.write(sda.parent_path().parent_path() / "vendor", "ATA     \n");
    m.write(sda.parent_path().parent_path() / "model", "ST1000LM035-1RK1\n");
    m.partition(sda, "sda1", 1, "8:1", 16777216);
    m.partition(sda, "sda2", 2, "8:2", 1936745472);

    // Another SATA disk; its serial only in the SCSI serial number page.
    const auto sdd = m.disk("pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block", "sdd", "8:48", 976773168, 7);
    m.write(sdd.parent_path().parent_path() / "vendor", "ATA     \n");
    m.write(sdd.parent_path().parent_path() / "model", "Samsung SSD 860 \n");
    m.write(sdd.parent_path().parent_path() / "vpd_pg80", std::string("\0\x80\0\x0f  S3Z9NB0K123  ", 19));

    // USB stick: SanDisk Cruzer Blade, WRENBOOT mounted (and a folder of
    // it bound elsewhere), WREN mounted through FUSE.
    const std::string usbStick = std::string(kUsbHost) + "/usb2/2-1";
    m.write(m.sys() / "devices" / usbStick / "idVendor", "0781\n");
    m.write(m.sys() / "devices" / usbStick / "manufacturer", "SanDisk\n");
    m.write(m.sys() / "devices" / usbStick / "product", "Cruzer Blade\n");
    m.write(m.sys() / "devices" / usbStick / "serial", "4C530001230512113344\n");
    const auto sdb =
        m.disk(usbStick + "/2-1:1.0/host6/target6:0:0/6:0:0:0/block", "sdb", "8:16", 30277632, 17);
    m.write(sdb.parent_path().parent_path() / "vendor", "SanDisk \n");
    m.write(sdb.parent_path().parent_path() / "model", "Cruzer Blade    \n");
    m.partition(sdb, "sdb1", 1, "8:17", 2097152);
    m.partition(sdb, "sdb2", 2, "8:18", 28178432);
    m.image("sdb1", "mkfs.fat -F 32 -n WRENBOOT");
    m.image("sdb2", "mkfs.exfat -L WREN");

    // USB SSD (UAS) with 4096-byte logical sectors and no SCSI vendor or
    // model: the USB device's names stand in.
    const std::string usbSsd = std::string(kUsbHost) + "/usb4/4-2";
    m.write(m.sys() / "devices" / usbSsd / "idVendor", "04e8\n");
    m.write(m.sys() / "devices" / usbSsd / "manufacturer", "Samsung\n");
    m.write(m.sys() / "devices" / usbSsd / "product", "Portable SSD T5\n");
    m.write(m.sys() / "devices" / usbSsd / "serial", "1234567D8A7B\n");
    m.disk(usbSsd + "/4-2:1.0/host7/target7:0:0/7:0:0:0/block", "sdc", "8:32", 976773168, 18, "../..", 4096);

    // SD card in the built-in reader, one FAT partition without a label.
    const auto mmc = m.disk("pci0000:00/0000:00:14.5/mmc_host/mmc0/mmc0:aaaa/block", "mmcblk0", "179:0", 62333952, 19);
    m.write(mmc.parent_path().parent_path() / "name", "SC32G\n");
    m.write(mmc.parent_path().parent_path() / "serial", "0x1a2b3c4d\n");
    m.write(mmc.parent_path().parent_path() / "type", "SD\n");
    m.partition(mmc, "mmcblk0p1", 1, "179:1", 62325760);
    m.image("mmcblk0p1", "mkfs.fat -F 16");

    // A virtio disk of a virtual machine.
    const auto vdb = m.disk("pci0000:00/0000:00:05.0/virtio2/block", "vdb", "252:16", 33554432, 20);
    m.write(vdb.parent_path().parent_path() / "vendor", "0x1af4\n");

    // Devices that are never disks to offer.
    m.disk("pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block", "sr0", "11:0", 2097152, 21);
    m.disk("virtual/block", "zram0", "253:0", 8388608, 22, "");
    m.disk("virtual/block", "loop0", "7:0", 0, 23, "");
    // A loop device attached with --partscan, its image deleted since.
    const auto loop3 = m.disk("virtual/block", "loop3", "7:3", 33554432, 40, "");
    m.write(loop3 / "loop" / "backing_file", "/home/u/images/test stick.img (deleted)\n");
    m.partition(loop3, "loop3p1", 1, "259:6", 33552384);
    // One that is attached but has no backing file left (being detached).
    const auto loop4 = m.disk("virtual/block", "loop4", "7:4", 2048, 41, "");
    fs::create_directories(loop4 / "loop");

    m.proc(
        "22 1 0:21 / /sys rw,relatime shared:2 - sysfs sysfs rw\n"
        "26 1 254:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw,errors=remount-ro\n"
        "27 26 259:1 / /boot/efi rw,relatime shared:3 - vfat /dev/nvme0n1p1 rw,fmask=0077\n"
        // A user's FUSE file systems that call themselves after the
        // stick's and the card's partitions: neither is theirs.
        "28 26 0:53 / /home/u/fake rw,nosuid shared:4 - fuse /dev/sdb1 rw,user_id=1000\n"
        "29 26 8:17 /photos /srv/photos rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
        "30 26 8:17 / /media/u/WRENBOOT rw,nosuid shared:6 - vfat /dev/sdb1 rw\n"
        "31 26 8:18 / /media/u/WREN rw,nosuid shared:7 - fuseblk /dev/sdb2 rw,user_id=0\n"
        "32 26 0:54 / /home/u/remote rw,nosuid shared:8 - fuse.sshfs /dev/mmcblk0p1 rw,user_id=1000\n"
        "34 26 259:6 / /mnt/test\\040stick rw - ext4 /dev/loop3p1 rw\n",
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/dm-2                               partition\t8388604\t\t0\t\t-2\n"
        "/dev/sda1                               partition\t8388604\t\t0\t\t-3\n");
  }

  std::vector<ListedDisk> list() {
    stick::LinuxBackend lb(m.roots());
    auto disks = lb.listDisks();
    EXPECT_TRUE(disks) << disks.error().text();
    return disks ? *disks : std::vector<ListedDisk>{};
  }
};

ListedDisk expected(std::string device, std::int64_t number, std::string name, std::int64_t size, std::string bus,
                    std::string serial, std::int64_t sector, std::vector<Volume> volumes = {}) {
  return ListedDisk{stick::psDisk{number, std::move(name), size, std::move(bus), std::move(serial), sector,
                                  std::move(volumes)},
                    std::move(device)};
}

TEST_F(LaptopTree, ListsEveryDiskButTheSystemsOwn) {
  if (!m.backed()) GTEST_SKIP() << "the partitions' content needs loop devices (root)";
  const std::vector<ListedDisk> want = {
      expected("/dev/loop3", 40, "Loop (test stick.img)", 17'179'869'184, "File Backed Virtual", "", 512,
               {Volume{"", "", "/mnt/test stick", 17'178'820'608}}),
      expected("/dev/mmcblk0", 19, "SC32G", 31'914'983'424, "SD", "0x1a2b3c4d", 512,
               {Volume{"", "FAT16", "", 31'910'789'120}}),
      expected("/dev/nvme1n1", 5, "WD Blue SN570 1TB", 1'000'204'886'016, "NVMe", "22123A456789", 512),
      expected("/dev/sdb", 17, "SanDisk Cruzer Blade", 15'502'147'584, "USB", "4C530001230512113344", 512,
               {Volume{"WRENBOOT", "FAT32", "/media/u/WRENBOOT", 1'073'741'824},
                Volume{"WREN", "exFAT", "/media/u/WREN", 14'427'357'184}}),
      expected("/dev/sdc", 18, "Samsung Portable SSD T5", 500'107'862'016, "USB", "1234567D8A7B", 4096),
      expected("/dev/sdd", 7, "Samsung SSD 860", 500'107'862'016, "SATA", "S3Z9NB0K123", 512),
      expected("/dev/vdb", 20, "vdb", 17'179'869'184, "SAS", "", 512),
  };
  EXPECT_EQ(list(), want);
}

TEST_F(LaptopTree, OffersTheStickAndWithShowAllTheOthersThatAreNotBuiltIn) {
  if (!m.backed()) GTEST_SKIP() << "the partitions' content needs loop devices (root)";
  stick::LinuxBackend lb(m.roots());
  stick::ScopedBackend scoped(lb);
  ScopedEnv noVhd("WREN_USB_ALLOW_VHD", nullptr);
  const auto offered = [](bool showAll) {
    std::vector<std::string> out;
    auto list = stick::ListDrives(showAll);
    EXPECT_TRUE(list) << list.error().text();
    if (list) {
      for (const auto& d : *list) out.push_back(fmt::format("{} {} {}", d.Device, d.Eligible, d.WrenStick));
    }
    return out;
  };
  EXPECT_EQ(offered(false), (std::vector<std::string>{"/dev/sdb true true"}));
  // Sorted by ID as text: "17" < "18" < "19".
  EXPECT_EQ(offered(true),
            (std::vector<std::string>{"/dev/sdb true true", "/dev/sdc false false", "/dev/mmcblk0 true false"}));
  ScopedEnv vhd("WREN_USB_ALLOW_VHD", std::string("1"));
  EXPECT_EQ(offered(false), (std::vector<std::string>{"/dev/sdb true true", "/dev/loop3 true false"}));

  auto again = stick::lookupDrive("17");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Device, "/dev/sdb");
  auto gone = stick::lookupDrive("16");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "the selected drive is no longer connected");
}

TEST_F(LaptopTree, DeviceIdIsTheCurrentDiskseq) {
  stick::LinuxBackend lb(m.roots());
  auto id = lb.deviceID("/dev/sdb");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "17");
  // The stick was pulled and another put in: same name, new number.
  m.write(m.sys() / "devices" / kUsbHost / "usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/diskseq", "52\n");
  EXPECT_EQ(lb.deviceID("/dev/sdb").value_or(""), "52");
  // A preparation of the drive listed as 17 sees that its stick is gone;
  // one of 52 that it is there.
  stick::Drive chosen;
  chosen.Device = "/dev/sdb";
  chosen.ID = "17";
  EXPECT_TRUE(lb.removed(chosen));
  chosen.ID = "52";
  EXPECT_FALSE(lb.removed(chosen));
  chosen.Device = "/dev/sdx";
  EXPECT_TRUE(lb.removed(chosen));
  for (const char* bad : {"/dev/sdx", "/dev/../sys", "/dev/", "/dev/mapper/vg-root"}) {
    auto r = lb.deviceID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "the selected drive is no longer connected");
  }
}

TEST_F(LaptopTree, SwapFileAndLoopRootLeadToTheirDisks) {
  // Root on a loop device whose image lives on the SD card's partition,
  // and a swap file on the USB SSD's (unpartitioned) file system: both
  // disks then belong to the running system.
  const auto loop5 = m.disk("virtual/block", "loop5", "7:5", 2097152, 42, "");
  m.write(loop5 / "loop" / "backing_file", "/run/media/card/root.img\n");
  m.proc(
      "26 1 7:5 / / rw - ext4 /dev/loop5 rw\n"
      "27 26 179:1 / /run/media/card rw - vfat /dev/mmcblk0p1 rw\n"
      "28 26 8:32 / /run/media/ssd rw - ext4 /dev/sdc rw\n",
      "Filename\tType\tSize\tUsed\tPriority\n/run/media/ssd/swap\\040file file\t1000\t0\t-2\n");
  std::vector<std::string> devices;
  for (const auto& d : list()) devices.push_back(d.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/loop3", "/dev/nvme0n1", "/dev/nvme1n1", "/dev/sda", "/dev/sdb",
                                               "/dev/sdd", "/dev/vdb"}));
}

// A swap partition's node that has gone stale since the swap was turned on
// (it carries the stick's partition's numbers now) still keeps the swap's
// disk out; the disk the stale node names goes out too, to be safe.
TEST_F(LaptopTree, StaleSwapNodeStillKeepsItsDiskOut) {
  if (!m.backed()) GTEST_SKIP() << "the stick's partition needs a loop device (root)";
  unsigned maj = 0, min = 0;
  ASSERT_EQ(std::sscanf(m.no("8:17").c_str(), "%u:%u", &maj, &min), 2);
  ASSERT_EQ(::mknod((m.dev() / "sda1").c_str(), S_IFBLK | 0600, makedev(maj, min)), 0);
  std::vector<std::string> devices;
  for (const auto& d : list()) devices.push_back(d.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/loop3", "/dev/mmcblk0", "/dev/nvme1n1", "/dev/sdc", "/dev/sdd",
                                               "/dev/vdb"}));
}

// A file system spanning several disks makes each of them a system disk:
// a btrfs root names one member in the mount table, sysfs lists them all.
TEST_F(LaptopTree, MultiDeviceBtrfsRootKeepsEveryMemberOut) {
  m.proc("26 1 0:33 / / rw - btrfs /dev/sdd rw,space_cache=v2\n", "Filename\tType\tSize\tUsed\tPriority\n");
  for (const char* member : {"sdd", "mmcblk0p1"}) {
    fs::create_directories(m.sys() / "fs/btrfs/5f0c4e6b-0d2a-4a57-9c1e-3b1f2f6d7a11/devices" / member);
  }
  // Another btrfs with a member on the stick is not the root.
  fs::create_directories(m.sys() / "fs/btrfs/11111111-2222-3333-4444-555555555555/devices/sdb2");
  std::vector<std::string> devices;
  for (const auto& d : list()) devices.push_back(d.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/loop3", "/dev/nvme0n1", "/dev/nvme1n1", "/dev/sda", "/dev/sdb",
                                               "/dev/sdc", "/dev/vdb"}));
}

// A ZFS root names only its dataset in the mount table; every device whose
// label carries the pool's name is a member. The label is the smallest one
// libblkid accepts: four uberblocks in the first vdev label and the "name"
// pair of its XDR-encoded nvlist.
void zfsMember(const fs::path& node, std::string_view pool) {
  std::string label(256 * 1024, '\0');
  const auto be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) label[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  for (std::size_t ub = 128 * 1024; ub < 132 * 1024; ub += 1024) {
    for (int i = 0; i < 8; ++i) label[ub + i] = static_cast<char>(0x00bab10cULL >> (8 * i));  // little-endian magic
  }
  const std::size_t pair = 16 * 1024 + 12;  // after the nvlist's header
  const std::size_t name = pair + 12, value = name + 4, text = value + 12;
  const std::size_t size = text + ((pool.size() + 3) & ~std::size_t{3}) - pair;
  be32(pair, static_cast<std::uint32_t>(size));
  be32(pair + 8, 4);
  label.replace(name, 4, "name");
  be32(value, 9);  // a string
  be32(value + 4, 1);
  be32(value + 8, static_cast<std::uint32_t>(pool.size()));
  label.replace(text, pool.size(), pool);
  fs::create_directories(node.parent_path());
  testing_support::writeFile(node.string(), label);
  fs::resize_file(node, 72 << 20);
}

TEST_F(LaptopTree, ZfsRootKeepsEveryDiskWithAPoolMemberOut) {
  m.proc("26 1 0:40 / / rw,relatime - zfs rpool/ROOT/debian rw,xattr,posixacl\n",
         "Filename\tType\tSize\tUsed\tPriority\n");
  for (const auto& [node, pool] : {std::pair{"nvme1n1", "rpool"},     // a whole disk
                                    std::pair{"mmcblk0p1", "rpool"},   // a partition
                                    std::pair{"vdb", "tank"}}) {       // another pool: not the root's
    zfsMember(m.file(node), pool);
    if (!m.backWith(node)) GTEST_SKIP() << "the pool members' labels need loop devices (root)";
  }
  std::vector<std::string> devices;
  for (const auto& d : list()) devices.push_back(d.device);
  EXPECT_EQ(devices, (std::vector<std::string>{"/dev/loop3", "/dev/nvme0n1", "/dev/sda", "/dev/sdb", "/dev/sdc",
                                               "/dev/sdd", "/dev/vdb"}));
}

// What is built on the stick or lives on it refuses it, naming the user:
// holders of the disk or of a partition, and loop devices whose image is
// on it.
TEST_F(LaptopTree, HoldersAndLoopImagesOfTheStickAreNamed) {
  using namespace stick::linuxprep;
  const fs::path sdb = m.sys() / "block" / "sdb";
  const auto dm = [&](const std::string& name, const std::string& dmName, const std::string& uuid) {
    const auto dir = m.disk("virtual/block", name, "254:9", 1000, 60, "");
    m.write(dir / "dm" / "name", dmName + "\n");
    m.write(dir / "dm" / "uuid", uuid + "\n");
  };
  dm("dm-5", "luks-0b7e", "CRYPT-LUKS2-0b7e41c2d8a94f0e-luks-0b7e");
  dm("dm-6", "vg--data-lv0", "LVM-Q2bm6xF0mTwx");
  dm("dm-7", "mpatha", "");
  m.disk("virtual/block", "md127", "9:127", 1000, 61, "");

  struct Case {
    fs::path holders;  // the holders/ folder given an entry
    std::string holder;
    std::string refusal;
  };
  const Case cases[] = {
      {sdb / "sdb2" / "holders", "dm-5",
       fmt::format(kHeldBy, "/dev/sdb2", fmt::format(kHolderCrypt, "luks-0b7e", "dm-5"))},
      {sdb / "sdb2" / "holders", "dm-6",
       fmt::format(kHeldBy, "/dev/sdb2", fmt::format(kHolderLvm, "vg--data-lv0", "dm-6"))},
      {sdb / "holders", "dm-7", fmt::format(kHeldBy, "/dev/sdb", fmt::format(kHolderDm, "mpatha", "dm-7"))},
      {sdb / "sdb1" / "holders", "md127", fmt::format(kHeldBy, "/dev/sdb1", fmt::format(kHolderMd, "md127"))},
      {sdb / "sdb1" / "holders", "loop8", fmt::format(kHeldBy, "/dev/sdb1", fmt::format(kHolderLoop, "loop8"))},
  };
  const stick::LinuxRoots roots = m.roots();
  ASSERT_EQ(heldBy(roots, "sdb"), std::nullopt);
  EXPECT_EQ(backsLoop(roots, "sdb"), std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    fs::create_directories(c.holders / c.holder);
    EXPECT_EQ(heldBy(roots, "sdb"), c.refusal);
    auto checked = checkNoHolders(roots, "sdb");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.refusal);
    // The same device built on another disk does not hold this one.
    EXPECT_EQ(heldBy(roots, "sdc"), std::nullopt);
    fs::remove(c.holders / c.holder);
  }

  // Loop devices: an image in a folder of the stick's mounted WRENBOOT, and
  // one over the stick's second partition itself.
  const auto loop = [&](const std::string& name, const std::string& backing) {
    const auto dir = m.disk("virtual/block", name, "7:" + name.substr(4), 2048, 70, "");
    m.write(dir / "loop" / "backing_file", backing + "\n");
  };
  loop("loop7", "/srv/photos/old disk.img");
  EXPECT_EQ(backsLoop(roots, "sdb"),
            fmt::format(kBacksLoop, "/dev/sdb1", "loop7", "/srv/photos/old disk.img"));
  fs::remove_all(m.sys() / "devices/virtual/block/loop7");
  fs::remove(m.sys() / "block/loop7");
  loop("loop9", "/dev/sdb2");
  EXPECT_EQ(backsLoop(roots, "sdb"), fmt::format(kBacksLoop, "/dev/sdb2", "loop9", "/dev/sdb2"));
  EXPECT_EQ(backsLoop(roots, "sdc"), std::nullopt);
}

// A stick whose update stopped after the FUSE driver emptied WRENBOOT's
// root has lost the label's entry there; the boot sector still carries the
// label, so it is still listed as a Wren stick.
TEST_F(LaptopTree, FatLabelFallsBackToTheBootSector) {
  if (shell("command -v fusefat >/dev/null") != 0 || ::geteuid() != 0) GTEST_SKIP() << "fusefat as root is needed";
  TempDir mnt;
  if (!m.backed()) GTEST_SKIP() << "the partitions' content needs loop devices (root)";
  const std::string image = m.file("sdb1").string();
  ASSERT_EQ(shell(fmt::format("fusefat -o rw+ '{}' '{}' >/dev/null 2>&1", image, mnt.str())), 0);
  shell(fmt::format("rm -f '{}'/*; umount '{}'", mnt.str(), mnt.str()));
  for (int i = 0; i < 50 && shell(fmt::format("blkid -p -s LABEL -o value '{}' | grep -q .", image)) == 0; ++i) {
    ::usleep(20'000);
  }
  ASSERT_NE(shell(fmt::format("blkid -p -s LABEL -o value '{}' | grep -q .", image)), 0) << "the label entry is still there";
  for (const auto& d : list()) {
    if (d.device != "/dev/sdb") continue;
    ASSERT_EQ(d.disk.Volumes.size(), 2u);
    EXPECT_EQ(d.disk.Volumes[0].Label, "WRENBOOT");
  }
}

TEST(LinuxListing, MissingTablesAreErrors) {
  FakeMachine m;
  stick::LinuxBackend noSys(m.roots());
  auto r = noSys.listDisks();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (m.sys() / "block").string() + " is missing");

  // Without the mount table the system disk cannot be told apart.
  m.disk("pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block", "sda", "8:0", 1000, 1);
  auto noProc = stick::LinuxBackend(m.roots()).listDisks();
  ASSERT_FALSE(noProc);
  EXPECT_TRUE(noProc.error().text().starts_with("cannot read ")) << noProc.error().text();

  // A kernel without disk sequence numbers cannot tell a swapped stick.
  fs::remove(m.sys() / "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/diskseq");
  m.proc("26 1 254:1 / / rw - ext4 /dev/vda rw\n", "");
  auto noSeq = stick::LinuxBackend(m.roots()).listDisks();
  ASSERT_FALSE(noSeq);
  EXPECT_EQ(noSeq.error().text(), "sda has no disk sequence number (Linux 5.15 or later is needed)");
}

// The disk that holds / on this machine, found here independently of the
// backend: from the device number of / through /sys/dev/block.
std::string rootDisk() {
  struct stat st{};
  if (::stat("/", &st) != 0 || major(st.st_dev) == 0) return {};
  std::error_code ec;
  const auto dir = fs::canonical(fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev)), ec);
  if (ec) return {};
  return fs::exists(dir / "partition") ? dir.parent_path().filename().string() : dir.filename().string();
}

TEST(LinuxListing, ThisMachineNeverListsItsSystemDisk) {
  stick::LinuxBackend lb;
  auto disks = lb.listDisks();
  ASSERT_TRUE(disks) << disks.error().text();
  const std::string root = rootDisk();
  if (root.empty()) GTEST_SKIP() << "/ is not on a block device here (overlay or network root)";
  for (const auto& d : *disks) {
    EXPECT_NE(d.device, "/dev/" + root);
    EXPECT_TRUE(fs::exists("/sys/block/" + d.device.substr(5) + "/diskseq")) << d.device;
    auto id = lb.deviceID(d.device);
    // A loop device of another test may go away between the two reads.
    if (id) {
      EXPECT_EQ(*id, std::to_string(d.disk.Number));
    }
  }
  std::cout << "listed " << disks->size() << " disks; the system disk is " << root << "\n";
}

}  // namespace
