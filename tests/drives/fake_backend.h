// A backend that answers the listing from a list the test sets.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "stick/backend.h"

namespace stick {

// Readable failures for the records.
inline void PrintTo(const Volume& v, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(v.Label) << ", " << ::testing::PrintToString(v.FS) << ", "
      << ::testing::PrintToString(v.Mount) << ", " << v.Size << "}";
}
// The volumes are printed as a vector, and googletest finds the PrintTo for Volume because it
// lives in the same namespace as the type.
inline void PrintTo(const psDisk& d, std::ostream* os) {
  *os << "{" << d.Number << ", " << ::testing::PrintToString(d.Name) << ", " << d.Size << ", "
      << ::testing::PrintToString(d.Bus) << ", " << ::testing::PrintToString(d.Serial) << ", " << d.Sector << ", "
      << ::testing::PrintToString(d.Volumes) << "}";
}
// The leading newline puts each disk on its own line when a whole list is printed after a failed
// comparison.
inline void PrintTo(const ListedDisk& d, std::ostream* os) {
  *os << "\n  " << d.device << " ";
  PrintTo(d.disk, os);
}

}  // namespace stick

namespace drives_test {

// Until a test sets an answer, listing succeeds with no disks. The answer is copied out, so
// repeated calls give the same list, and calls counts them.
struct FakeBackend : stick::Backend {
  stick::Result<std::vector<stick::ListedDisk>> answer = std::vector<stick::ListedDisk>{};
  int calls = 0;
  stick::Result<std::vector<stick::ListedDisk>> listDisks() override {
    ++calls;
    return answer;
  }
  stick::Result<std::string> deviceID(const std::string&) override { return base::fail("not used"); }
};

// A listed disk with the fields the tests vary.
inline stick::ListedDisk disk(std::int64_t number, std::int64_t size, std::string bus = "USB",
                              std::vector<stick::Volume> volumes = {}, std::int64_t sector = 512) {
  stick::psDisk d;
  d.Number = number;
  // The spaces around the name let the tests see that records carry it trimmed.
  d.Name = "  Flash Disk " + std::to_string(number) + " ";
  d.Size = size;
  d.Bus = std::move(bus);
  d.Serial = "SN" + std::to_string(number);
  d.Sector = sector;
  d.Volumes = std::move(volumes);
  // The device name is built from the parameter, not from d, which has been moved from by then.
  return stick::ListedDisk{std::move(d), "dev" + std::to_string(number)};
}

}  // namespace drives_test
