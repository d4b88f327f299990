// The sentences with which the Linux backend refuses to write to a disk that
// something else uses, in one place: the backend fills them in, the tests
// (on this machine and in the virtual machine with a stock kernel) compare
// against them. Each is a format for fmt::format.
#pragma once

namespace stick::linuxprep {

// A disk or partition held by a kernel device built on it: "/dev/sdb2 is in
// use by the LVM volume "vg-data" (dm-3); stop using it and try again".
inline constexpr const char kHeldBy[] = "{} is in use by {}; stop using it and try again";
// What holds it, the first value of kHeldBy: the device-mapper name (or
// the holder's own name when it has none) and the kernel's name.
inline constexpr const char kHolderCrypt[] = "the encrypted volume \"{}\" ({})";
inline constexpr const char kHolderLvm[] = "the LVM volume \"{}\" ({})";
inline constexpr const char kHolderDm[] = "the device-mapper device \"{}\" ({})";
inline constexpr const char kHolderMd[] = "the RAID array {}";
inline constexpr const char kHolderLoop[] = "the loop device {}";
inline constexpr const char kHolderOther[] = "the device {}";

// A loop device whose image file lies on the disk (or is one of its
// partitions): the node, the loop device, the image's path.
inline constexpr const char kBacksLoop[] =
    "{} holds the image of the loop device {} ({}); detach it and try again";

// Another program has the disk or a partition open, outside any mount.
inline constexpr const char kOpenedBy[] = "{} is in use by a program ({}); close it and try again";

// The disk (or a partition) is claimed exclusively by something that
// sysfs does not name (a mount, a file system spanning several disks,
// a program that opened it exclusively).
inline constexpr const char kClaimed[] =
    "{} is in use by the system or another program (it cannot be opened exclusively); stop using it and try again";

// A device node that names another device than the one sysfs gives for
// the name: the node's path, its numbers, the kernel's name for them.
inline constexpr const char kStaleNode[] = "{} is device {}, which the kernel calls {}: the node is stale";

// The kernel has no device of that name now (or another device has the
// name): the "/dev/<name>" it was asked for.
inline constexpr const char kNoDevice[] = "{} is gone: the kernel has no such device now";

// /dev/<name> is missing and no node of our own could be made (only root
// can): the name, the reason.
inline constexpr const char kNoNode[] = "{} has no device node, and none could be made ({})";

// The kernel has no vfat driver, and the FUSE driver that stands in for it
// cannot write a file of 2 GiB or more: the file's path and HumanSize.
inline constexpr const char kNoVfatForLargeFile[] =
    "this computer's kernel has no vfat driver, and without it no file of 2 GiB or more can be written to the "
    "stick ({} is {}); prepare the stick on a computer whose kernel has vfat";

}  // namespace stick::linuxprep
