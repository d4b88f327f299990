// A disk image that loses writes: a FUSE file system with one file, "disk",
// served from BACKING, that answers every write as done but drops the bytes
// that fall before DROP (a stick whose first sectors no longer take writes).
// Attached to a loop device it is a faulty stick for the tests.
//
// Usage: faulty_disk BACKING DROP MOUNTPOINT [FUSE options]
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int backing = -1;
off_t drop = 0;
constexpr const char* kName = "/disk";

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  struct stat b{};
  if (::fstat(backing, &b) != 0) return -errno;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = b.st_size;
  return 0;
}

int readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
  fill(buf, kName + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
  return 0;
}

int open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kName) != 0) return -ENOENT;
  // No page cache of the file in between: every read comes from here.
  fi->direct_io = 1;
  return 0;
}

int read(const char*, char* buf, size_t size, off_t off, fuse_file_info*) {
  const ssize_t n = ::pread(backing, buf, size, off);
  return n < 0 ? -errno : static_cast<int>(n);
}

int write(const char*, const char* buf, size_t size, off_t off, fuse_file_info*) {
  // The part at or after DROP is kept; the part before it is lost.
  const off_t keepFrom = off < drop ? drop : off;
  if (keepFrom < off + static_cast<off_t>(size)) {
    const size_t skip = static_cast<size_t>(keepFrom - off);
    if (::pwrite(backing, buf + skip, size - skip, keepFrom) < 0) return -errno;
  }
  return static_cast<int>(size);
}

int fsync(const char*, int, fuse_file_info*) { return ::fsync(backing) == 0 ? 0 : -errno; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: faulty_disk BACKING DROP MOUNTPOINT [FUSE options]\n");
    return 2;
  }
  backing = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (backing < 0) {
    std::perror(argv[1]);
    return 1;
  }
  drop = std::strtoll(argv[2], nullptr, 10);
  fuse_operations ops{};
  ops.getattr = getattr;
  ops.readdir = readdir;
  ops.open = open;
  ops.read = read;
  ops.write = write;
  ops.fsync = fsync;
  std::vector<char*> args = {argv[0]};
  for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
