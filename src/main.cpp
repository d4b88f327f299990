// The program's entry: the boot-code helper when the first argument asks for
// it, otherwise the window.
#include <cstdio>
#include <string>
#include <vector>

#include "stick/bootcode.h"

namespace {

int runHelper(int argc, char** argv) {
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (auto r = stick::RunBootCodeHelper(rest); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == stick::kBootCodeOption) return runHelper(argc, argv);
  std::fprintf(stderr, "wren-usb: the window is not available in this build\n");
  return 1;
}
