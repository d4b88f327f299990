// Block device nodes of a test's own, for the tools a test runs on its loop
// devices. Nothing makes nodes here but the kernel's devtmpfs, so a node at
// /dev/loopNpK may be a stale one of another device; and mkfs.fat takes a
// mount that merely names /dev/loopNpK (another test's FUSE mount, left from
// a loop device since freed) for a mount of that partition. Linux only.
#pragma once

#include <string>

namespace testing_support {

// Makes `node` a block node of the device whose numbers ("259:3") sysfs
// gives in `sysDevFile` (/sys/block/loop3/loop3p1/dev) now, replacing
// whatever was there. Gives `node`, or empty when there is no such device
// or the node could not be made.
std::string makeBlockNode(const std::string& sysDevFile, const std::string& node);

}  // namespace testing_support
