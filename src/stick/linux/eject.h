// The SCSI side of ejecting a USB stick: what a failed command's sense data
// says, and which failures mean only that the stick does not offer the
// command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace stick::linuxprep {

// Sense key, additional sense code and its qualifier of a failed command;
// all -1 when the sense data is missing or of an unknown format.
struct Sense {
  int key = -1;
  int asc = -1;
  int ascq = -1;
};

// Reads fixed-format (0x70, 0x71) and descriptor-format (0x72, 0x73)
// sense data.
Sense parseSense(const std::uint8_t* data, std::size_t len);

// ILLEGAL REQUEST with "invalid command operation code" or "invalid field
// in CDB": the device does not offer the command (many sticks have no
// cache to write out, some no medium to eject), which is not a failure.
bool unsupportedCommand(const Sense& s);

// "05/53/02", or "none" without sense data.
std::string senseText(const Sense& s);

}  // namespace stick::linuxprep
