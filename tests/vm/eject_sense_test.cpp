// What the eject makes of a failed SCSI command's sense data: the two
// formats, and which refusals only mean that the stick lacks the command.
#include <gtest/gtest.h>

#include <vector>

#include "stick/linux/eject.h"

namespace {

using stick::linuxprep::parseSense;
using stick::linuxprep::senseText;
using stick::linuxprep::unsupportedCommand;

TEST(EjectSense, ReadsBothFormatsAndKnowsUnsupportedCommands) {
  struct Case {
    std::vector<std::uint8_t> data;
    const char* text;
    bool unsupported;
  };
  const std::vector<Case> cases = {
      // fixed format: key in byte 2, ASC and ASCQ in bytes 12 and 13
      {{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00}, "05/20/00", true},   // invalid command operation code
      {{0xf0, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00}, "05/24/00", true},   // invalid field in CDB (valid bit set)
      {{0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x53, 0x02}, "05/53/02", false},  // medium removal prevented
      {{0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3a, 0x00}, "02/3a/00", false},  // not ready, no medium
      {{0x71, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x0c, 0x00}, "03/0c/00", false},  // deferred write error
      {{0x70, 0, 0x05}, "05/--/--", false},                                         // cut short before the ASC
      // descriptor format: key, ASC and ASCQ in bytes 1 to 3
      {{0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0}, "05/20/00", true},
      {{0x72, 0x04, 0x44, 0x00, 0, 0, 0, 0}, "04/44/00", false},  // hardware error
      {{}, "none", false},
      {{0x7f, 0x05, 0x20, 0x00}, "none", false},  // vendor-specific format
  };
  for (const auto& c : cases) {
    const auto s = parseSense(c.data.data(), c.data.size());
    EXPECT_EQ(senseText(s), c.text);
    EXPECT_EQ(unsupportedCommand(s), c.unsupported) << c.text;
  }
}

}  // namespace
