// The portable half of the file-system layer; the system calls are in
// fs_linux.cpp and fs_win32.cpp.
#include "base/fs.h"

#include <cerrno>
#include <random>

namespace base {

// `err` arrives by value, so the allocations made here cannot change it before `errnoText` reads
// it.
Error pathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(text));
}

std::filesystem::path u8path(std::string_view utf8) {
  // The char8_t element type is what makes the path constructor decode the bytes as UTF-8.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromPath(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

Result<std::vector<std::uint8_t>> readWholeFile(const std::string& path) {
  auto f = File::open(path, File::Mode::Read);
  if (!f) return fail(f.error());
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = f->read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    data.insert(data.end(), chunk, chunk + *n);
  }
  return data;
}

Result<void> makeDirs(const std::string& dir, unsigned perm) {
  namespace fs = std::filesystem;
  fs::path cur;
  for (const auto& part : u8path(dir)) {
    // For "/a/b" `cur` grows from "/" to "/a" to "/a/b", and the last two are created in that
    // order. An empty `dir` has no parts and succeeds.
    cur /= part;
    // The root and drive parts ("/", "C:", "\\") exist.
    if (!cur.has_relative_path()) continue;
    if (auto r = makeDir(fromPath(cur), perm); !r) return r;
    std::error_code ec;
    // `makeDir` accepts an existing entry of any kind, so a plain file in the way is caught here.
    // A link to a directory passes, because the check follows links.
    if (!fs::is_directory(cur, ec)) return fail(pathError("mkdir", fromPath(cur), ENOTDIR));
  }
  return ok();
}

Result<File> createTempFile(std::string_view pattern) {
  const auto star = pattern.find('*');
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded at its first use, needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = tempDir();
  for (int attempt = 0;; ++attempt) {
    std::string name(pattern.substr(0, star));
    if (star != std::string_view::npos) {
      // `sizeof` counts the closing zero byte, so the -1 leaves 36 characters to choose from.
      for (int i = 0; i < 10; ++i) name += kChars[rng() % (sizeof kChars - 1)];
      name += pattern.substr(star + 1);
    }
    const std::string path = fromPath(u8path(dir) / u8path(name));
    // Checking for the name and creating the file are one step, so two callers that draw the same
    // name cannot both get it.
    auto f = File::open(path, File::Mode::CreateExclusive, 0600);
    // Without a star each try would use the same name, so the first result is final.
    if (f || attempt >= 100 || star == std::string_view::npos) return f;
    // Only a name that exists is worth another try.
    std::error_code ec;
    if (!std::filesystem::exists(u8path(path), ec)) return f;
  }
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<DirEntry> out;
  for (fs::directory_iterator it(u8path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    const bool link = it->is_symlink(ec2);
    out.push_back(DirEntry{fromPath(it->path().filename()), !link && it->is_directory(ec2), link});
  }
  // A failed open or step ends the loop as well, so only this check tells an error from the end of
  // the directory.
  if (ec) return fail(Error("open " + dir + ": " + ec.message()));
  return out;
}

}  // namespace base
