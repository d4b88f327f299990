/*
 * Starts a child with posix_spawnp in a process group of its own and collects its output until
 * both pipes end. One thread does it all: a loop polls the pipes for 20 ms at a time, reads what
 * is there, checks the context and asks waitpid whether the child is gone. An open read end
 * doubles as the loop's state, since closing it takes that stream out of the wait. The wait status
 * becomes a cause after the loop.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/process.h"

extern char** environ;

namespace base {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Marks the descriptor as gone, so a second reset, or the destructor after one, does not close a
  // number the system has handed out again.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; only the copies that dup2 puts
  // on 1 and 2 survive the exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

}  // namespace

ProcessOutcome runProcess(const Ctx& ctx, const std::string& program, const std::vector<std::string>& args,
                          const ProcessAttrs& attrs) {
  ProcessOutcome res;
  const auto startError = [&](int err) {
    res.cause = "exec: \"" + program + "\": " + errnoText(err);
    return res;
  };
  if (auto e = ctx->err()) {
    res.cause = e->text();
    return res;
  }

  Fd outR, outW, errR, errW;
  if (!makePipe(outR, outW) || !makePipe(errR, errW)) return startError(errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, attrs.mergeOutput ? outW.fd : errW.fd, 2);
  posix_spawnattr_t sa;
  posix_spawnattr_init(&sa);
  // A process group of its own, so a kill reaches the grandchildren too.
  posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&sa, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would pass through the exec, so the child starts with none blocked
  // and all at their defaults.
  posix_spawnattr_setsigmask(&sa, &none);
  posix_spawnattr_setsigdefault(&sa, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &sa, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&sa);
  if (rc != 0) return startError(rc);
  res.started = true;
  // While the parent holds a write end, the read end never reports the end of the stream.
  outW.reset();
  errW.reset();

  bool killed = false;
  bool exited = false;
  int status = 0;
  std::string overflow;
  const auto kill = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };
  // After the child has exited, a grandchild may still hold the pipes open;
  // stop waiting for their end after this long.
  constexpr auto kDrainGrace = std::chrono::seconds(2);
  std::chrono::steady_clock::time_point exitedAt;

  std::uint8_t buf[65536];
  while (outR.fd >= 0 || errR.fd >= 0) {
    if (!killed && ctx->done()) kill();
    if (!exited) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        exitedAt = std::chrono::steady_clock::now();
      }
    } else if (std::chrono::steady_clock::now() - exitedAt > kDrainGrace) {
      break;
    }
    pollfd pfd[2];
    int n = 0;
    if (outR.fd >= 0) pfd[n++] = {outR.fd, POLLIN, 0};
    if (errR.fd >= 0) pfd[n++] = {errR.fd, POLLIN, 0};
    const int pr = ::poll(pfd, n, 20);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A closed pipe is left out of pfd, so the index does not tell the streams apart; the
      // descriptor does.
      Fd& src = pfd[i].fd == outR.fd ? outR : errR;
      std::string& dst = pfd[i].fd == outR.fd ? res.out : res.err;
      const auto got = ::read(src.fd, buf, sizeof buf);
      if (got > 0) {
        // dst never grows past maxOutput, so this cannot wrap. With a limit of 10, 8 bytes held
        // and 5 read, room is 2: two bytes are kept and the child is killed. Filling the limit
        // exactly is no overflow.
        const auto room = attrs.maxOutput - dst.size();
        if (static_cast<std::size_t>(got) > room) {
          dst.append(reinterpret_cast<char*>(buf), room);
          overflow = "output exceeds " + std::to_string(attrs.maxOutput) + " bytes";
          kill();
          outR.reset();
          errR.reset();
          break;
        }
        dst.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }
  if (!exited) {
    if (ctx->done()) kill();
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Overflow comes first, because the kill it causes would otherwise show up as the reason.
  if (!overflow.empty()) {
    res.cause = overflow;
  } else if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.cause = "exit status " + std::to_string(res.exitCode);
  } else if (WIFSIGNALED(status)) {
    res.cause = std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : ::strsignal(WTERMSIG(status)));
  } else {
    res.cause = "unknown wait status";
  }
  // The cause is still empty here when the child itself exited with 0 but the context ended while
  // the pipes were held open.
  if (killed && overflow.empty() && ctx->done() && res.cause.empty()) res.cause = "signal: killed";
  return res;
}

}  // namespace base
