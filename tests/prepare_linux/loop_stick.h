// A test stick: a sparse image of the test's own attached to a loop device.
// Only what the test made is ever touched: before the device's mounts are
// let go of and before it is detached, its backing file is checked to
// still be the test's image (a device that the program under test detached
// may have been taken by someone else since). Every stick alive is also
// cleaned up when the test process is stopped by a signal.
#pragma once

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace linuxprep_test {

using testing_support::capture;

class LoopStick {
 public:
  // Attaches `image` (which must exist) with partition scanning.
  explicit LoopStick(std::string image, bool readOnly = false);
  // Attaches `image` to the given device name (for a swap under the same
  // name); empty when that name is taken.
  LoopStick(std::string image, const std::string& device);
  ~LoopStick();
  LoopStick(const LoopStick&) = delete;
  LoopStick& operator=(const LoopStick&) = delete;

  const std::string& path() const { return path_; }  // /dev/loopN, empty when not attached
  std::string name() const;                          // loopN
  std::string part(int n) const;                     // /dev/loopNpK
  std::string devno(int n) const;                    // "259:3": partition n's numbers as sysfs gives them
  // A node of partition n of the test's own, made from the numbers sysfs
  // gives, for the tools that write to it (see support/block_node.h); empty
  // when sysfs shows no such partition.
  std::string node(int n) const;
  const std::string& image() const { return image_; }
  // The device still has the test's image behind it.
  bool ours() const;
  // Makes sure the kernel shows the table's partitions.
  bool scan() const;
  // Unmounts every mount of the device's partitions and detaches it, if it
  // still is ours; forgets it either way.
  void release();

 private:
  std::string image_;
  std::string path_;
};

// Runs a command line; returns its exit status.
int sh(const std::string& command);

}  // namespace linuxprep_test
