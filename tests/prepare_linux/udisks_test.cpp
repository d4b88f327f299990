// The pure parts of the udisks2 path: its objects read from a reply, the
// call arguments, the error texts and which mount the service made for us.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stick/drive.h"
#include "stick/linux/udisks.h"
#include "stick/linux/udisks_backend.h"

namespace {

using namespace stick::udisks;

namespace fs = std::filesystem;

// A message bus of the test's own, standing in for the system bus (through
// DBUS_SYSTEM_BUS_ADDRESS); `activatable` names the services it could start.
class PrivateBus {
 public:
  // The constructor reports no failure itself: whatever goes wrong, up() stays false, so a test
  // has to assert it first. Declare the bus before any service or client that uses it, so that it
  // is destroyed last.
  explicit PrivateBus(const std::vector<std::string>& activatable = {}) {
    // The process id keeps test processes running at once apart, but two buses alive in one
    // process would share this directory. The tests therefore let one go before they make the
    // next.
    dir_ = fs::temp_directory_path() / ("wren-bus-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "services");
    // A service file is enough for the bus to list the name as one it could start. The command is
    // /bin/false, so a real attempt to start it would fail, and a test can only rely on the
    // listing.
    for (const std::string& name : activatable) {
      std::ofstream(dir_ / "services" / (name + ".service"))
          << "[D-BUS Service]\nName=" << name << "\nExec=/bin/false\n";
    }
    const fs::path socket = dir_ / "bus";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the daemon is started to read it.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << socket.string() << "</listen><auth>EXTERNAL</auth><servicedir>" << (dir_ / "services").string()
        << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    // Both argument strings are built before the fork, which leaves the child nothing to do but
    // clear a flag and exec.
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // The daemon prints its address once it accepts connections; the
    // socket's file shows up earlier, before it listens.
    int ready[2];
    // Both ends close on exec. The child clears that flag on the write end alone, so the daemon
    // inherits the end it prints to and not the read end. If the pipe fails, pid_ stays -1 and the
    // destructor has no child to stop.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    // The daemon is told the descriptor by number: if the write end is 4, the argument reads
    // --print-address=4.
    const std::string print = "--print-address=" + std::to_string(ready[1]);
    // From here pid_ is 0 in the child, the daemon's id in the parent and -1 when the fork failed;
    // the loop below and up() both test for a positive value.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::fcntl(ready[1], F_SETFD, 0);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", config.c_str(), print.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char c = 0;
    // Reads byte by byte up to the newline that ends the address. The parent has closed its own
    // write end, so a daemon that dies early gives end of file here; with that end still open the
    // read would block for good.
    while (pid_ > 0 && !listening_) {
      const ssize_t n = ::read(ready[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the daemon ended without an address
      listening_ = c == '\n';
    }
    ::close(ready[0]);
    // The address is put together from the configured socket path; the printed one serves only as
    // the sign that the daemon is ready. It is set even when the daemon did not come up.
    address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateBus() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Waiting after the signal reaps the child and makes sure the daemon is gone before its
    // directory is removed. The check matters because kill with -1 would signal every process the
    // user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // A child that was forked but could not exec has a positive pid too, so the address line must
  // have arrived as well.
  bool up() const { return pid_ > 0 && listening_; }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// A stand-in for udisks2 on that bus, served by a thread of its own with
// a main context of its own: it asks for the service's name, `publish`
// puts its objects on the connection, and the loop runs until `stop`,
// which first runs `last` in the loop's thread. Each stand-in calls `stop`
// in its destructor, while its own members still live.
class BusService {
 public:
  // True only when the bus made this connection the name's primary owner. It is settled once
  // start() has returned.
  bool owned() const { return owned_; }
  // Tells that the connection was made and the objects were published. It can be true while
  // owned() is false, because a refused name does not stop the service.
  bool up() const { return serving_; }

 protected:
  BusService() = default;
  // Protected and not virtual, so a service cannot be deleted through this base. The derived
  // destructor has to call stop() first: destroying a std::thread that is still joinable
  // terminates the program.
  ~BusService() = default;

  // Returns once the thread has either published its objects or failed to connect, so a test can
  // call the service right after construction. The callback runs in the new thread, so whatever it
  // uses must be set before this call.
  void start(const std::string& address, std::function<void(GDBusConnection*)> publish) {
    thread_ = std::thread([this, address, publish = std::move(publish)] { serve(address, publish); });
    std::unique_lock lock(mu_);
    // The predicate covers a thread that finishes its setup before this wait begins; without it
    // that notification would be lost and the wait could hang.
    cv_.wait(lock, [this] { return started_; });
  }

  // Does nothing if the thread was never started or is already joined. When the connection failed
  // there is no loop to end, and joining is all that is left.
  void stop(std::function<void()> last = {}) {
    if (!thread_.joinable()) return;
    if (serving_) {
      struct Ending {
        GMainLoop* loop;
        std::function<void()> last;
      };
      // The work is queued on the service's context rather than run here. If the loop has not
      // begun yet, the queued source waits for it, whereas a direct quit before the run would be
      // lost. The heap-allocated Ending is freed by the destroy callback once the source is done.
      g_main_context_invoke_full(
          context_, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* e = static_cast<Ending*>(data);
            // Runs before the quit and in the loop's thread, so it may touch state that belongs to
            // that thread without a lock.
            if (e->last) e->last();
            g_main_loop_quit(e->loop);
            return G_SOURCE_REMOVE;
          },
          new Ending{loop_, std::move(last)}, [](gpointer data) { delete static_cast<Ending*>(data); });
    }
    // After the join no handler can run any more, so the derived destructor may free what its
    // handlers used.
    thread_.join();
  }

  // It also guards started_ during the start, so a derived class must not hold it while it calls
  // start().
  std::mutex mu_;  // the stand-in's own state

 private:
  void serve(const std::string& address, const std::function<void(GDBusConnection*)>& publish) {
    context_ = g_main_context_new();
    // GDBus delivers calls on a registered object to the context that was the thread's default at
    // registration. Pushing it before publish() is what makes the handlers run in this loop.
    g_main_context_push_thread_default(context_);
    // This makes a connection of its own instead of taking the process's shared one, so closing it
    // at the end does not disturb the client under test. On failure it is null, and the thread
    // skips to its cleanup.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c) {
      // The blocking call works although no loop runs yet, since GDBus reads replies in a worker
      // thread of its own.
      GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.UDisks2", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        // The bus answers 1 when the caller became the primary owner; any other answer, or no
        // reply at all, leaves owned_ false.
        owned_ = answer == 1;
        g_variant_unref(r);
      }
      // The objects go up before started_ is set, so a test that has returned from start() cannot
      // call a path that is not registered yet.
      publish(c);
      loop_ = g_main_loop_new(context_, FALSE);
      // Set before started_, so up() already has its lasting value when start() returns.
      serving_ = true;
    }
    {
      // Changing the flag under the mutex keeps the change from falling between the waiter's check
      // and its sleep.
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    // The loop exists only if the connection was made; otherwise the thread falls through and
    // ends, and stop() merely joins it.
    if (loop_) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (c) {
      // Closing the connection makes the bus release the name, along with everything published on
      // it.
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    // The pop has to happen in the thread that pushed the context, and before the reference to it
    // is given up.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  std::condition_variable cv_;
  bool started_ = false;
  // The context and the loop are plain pointers: they are written before started_ is set under the
  // mutex, and start() waits for that, so stop() sees them filled in.
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> serving_{false};
  std::atomic<bool> owned_{false};
};

// Its block object answers Ping at once and never answers Format while
// the test runs.
class FakeService : public BusService {
 public:
  explicit FakeService(const std::string& address) {
    // Parsed before start(), because the callback reads node_ in the service's thread.
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    start(address, [this](GDBusConnection* c) {
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* inv, gpointer self) {
            // The handler is a plain function pointer and can capture nothing, so the object
            // reaches it through the user data given at registration.
            auto* f = static_cast<FakeService*>(self);
            if (std::string_view(method) == "Ping") {
              g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", "pong"));
            } else {
              // The invocation is kept without a reply, so the caller goes on waiting. The counter
              // shows that the call really arrived.
              ++f->formats_;
              f->held_.push_back(inv);
            }
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/freedesktop/UDisks2/block_devices/sdz", node_->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
    });
  }
  ~FakeService() {
    // An invocation is released by answering it, so the held ones get an error here. This happens
    // in the loop's thread, which owns held_, and before the loop quits.
    stop([this] {
      for (GDBusMethodInvocation* inv : held_) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.UDisks2.Error.Failed", "test over");
      }
      held_.clear();
    });
    // Only after stop() has joined the thread, since the registered object was described by this
    // node.
    g_dbus_node_info_unref(node_);
  }
  int formats() const { return formats_; }

 private:
  // GDBus answers a method that is not declared here by itself, with an error, so anything the
  // handler should see must be in this text with its exact argument types.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.UDisks2.Block'>"
      "<method name='Ping'><arg type='s' direction='out'/></method>"
      "<method name='Format'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>"
      "</interface></node>";

  GDBusNodeInfo* node_ = nullptr;
  std::atomic<int> formats_{0};
  // No lock is needed, because both the handler and the callback given to stop() run in that
  // thread.
  std::vector<GDBusMethodInvocation*> held_;  // the loop thread's own
};

// Takes over a floating value, so a freshly built one can be passed straight in and is freed here.
// Types are printed too: a 64-bit number reads "uint64 1048576", which lets a comparison catch a
// wrong integer type as well.
std::string printed(GVariant* v) {
  g_variant_ref_sink(v);
  gchar* s = g_variant_print(v, TRUE);
  std::string out(s);
  g_free(s);
  g_variant_unref(v);
  return out;
}

TEST(Udisks, ErrorTexts) {
  // `changed` tells whether the stick was already written to, and `holder` names the program that
  // keeps it busy, if one is known.
  struct Case {
    std::string name;
    bool changed;
    std::string holder;
    std::string want;
  };
  const std::string doing = "opening /dev/sdb";
  const Case cases[] = {
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", false, "",
       "The password request was cancelled; nothing was changed"},
      // Once the stick was written to, "nothing was changed" would be a lie.
      {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", true, "",
       "The password request was cancelled, so opening /dev/sdb did not happen"},
      {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", false, "",
       "Opening /dev/sdb needs an administrator's password, but no password dialog could be shown (no polkit "
       "authentication agent is running): start Wren USB from a desktop session, or start it as root"},
      {"org.freedesktop.UDisks2.Error.NotAuthorized", false, "",
       "The system's policy does not allow opening /dev/sdb for you: ask an administrator, or start Wren USB as root"},
      {"org.freedesktop.UDisks2.Error.DeviceBusy", false, "bash, pid 4242",
       "/dev/sdb is in use by a program (bash, pid 4242); close it and try again"},
      {"org.freedesktop.UDisks2.Error.DeviceBusy", false, "", "/dev/sdb is in use by a program; close it and try again"},
      {"org.freedesktop.DBus.Error.ServiceUnknown", false, "",
       "preparing a stick needs the udisks2 service, which is not running on this computer: install and start udisks2 "
       "(package udisks2), or start Wren USB as root"},
      {"", false, "",
       "preparing a stick needs the udisks2 service, which cannot be reached (no system bus): install and start "
       "udisks2 (package udisks2), or start Wren USB as root"},
      {"org.freedesktop.DBus.Error.NoReply", false, "", "udisks2 did not answer while opening /dev/sdb: the message"},
      {"org.freedesktop.UDisks2.Error.Failed", false, "", "opening /dev/sdb: the message"},
  };
  // Every case carries the same bus message, so the expected texts also show which errors pass it
  // on: only NoReply and Failed quote it, the others replace it with advice.
  for (const Case& c : cases) {
    EXPECT_EQ(errorFor(BusError{c.name, "the message"}, doing, c.changed, "/dev/sdb", c.holder).text(), c.want)
        << c.name;
  }
  // The opening at the start: a refusal after polkit said it would ask is
  // about the password; otherwise it is what the error says.
  const BusError refused{"org.freedesktop.UDisks2.Error.NotAuthorized", "Not authorized to perform operation"};
  // The flag says that polkit was expected to ask. With the same error, true blames the password
  // and the next check, with false, blames the policy.
  EXPECT_EQ(openingRefused(refused, true, doing, "/dev/sdb").text(),
            "The administrator's password was not given or not accepted; nothing was changed");
  EXPECT_EQ(openingRefused(refused, false, doing, "/dev/sdb").text(),
            "The system's policy does not allow opening /dev/sdb for you: ask an administrator, or start Wren USB as root");
  // The flag does not override a more exact error: a dismissed dialog and a missing agent keep
  // their own texts although it is true.
  EXPECT_EQ(openingRefused({"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed", ""}, true, doing, "/dev/sdb").text(),
            "The password request was cancelled; nothing was changed");
  EXPECT_EQ(openingRefused({"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", ""}, true, doing, "/dev/sdb").text(),
            "Opening /dev/sdb needs an administrator's password, but no password dialog could be shown (no polkit "
            "authentication agent is running): start Wren USB from a desktop session, or start it as root");
  EXPECT_TRUE(serviceMissing({"org.freedesktop.DBus.Error.NameHasNoOwner", ""}));
  EXPECT_FALSE(serviceMissing({"org.freedesktop.UDisks2.Error.Failed", ""}));
  // A call given up because the run ended is a cancellation, whatever the
  // bus said, and stays one when wrapped.
  const BusError ended{"", "Operation was cancelled", base::cancelledError()};
  EXPECT_FALSE(serviceMissing(ended));
  // The stick counts as changed here, yet the text stays a plain cancellation behind the step's
  // name.
  const auto e = errorFor(ended, doing, true, "/dev/sdb");
  EXPECT_EQ(e.text(), "opening /dev/sdb: cancelled");
  EXPECT_TRUE(base::isCancelled(base::wrap("preparing", e)));
}

// What udisks2 2.9.4 answers for a stick with a dos table and two
// partitions, one mounted by the service for the user, plus its drive.
constexpr const char kObjects[] = R"(({
  objectpath '/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001': {
    'org.freedesktop.UDisks2.Drive': {'Removable': <true>}},
  objectpath '/org/freedesktop/UDisks2/block_devices/sda': {
    'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 2048>,
       'Drive': <objectpath '/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001'>,
       'IdLabel': <''>, 'IdType': <''>, 'IdVersion': <''>},
    'org.freedesktop.UDisks2.PartitionTable': {'Type': <'dos'>}},
  objectpath '/org/freedesktop/UDisks2/block_devices/sda1': {
    'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 2049>,
       'Drive': <objectpath '/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001'>,
       'IdLabel': <'WRENBOOT'>, 'IdType': <'vfat'>, 'IdVersion': <'FAT32'>},
    'org.freedesktop.UDisks2.Partition': {'Number': <uint32 1>, 'Offset': <uint64 1048576>,
       'Size': <uint64 4294967296>, 'Table': <objectpath '/org/freedesktop/UDisks2/block_devices/sda'>},
    'org.freedesktop.UDisks2.Filesystem': {'MountPoints': <[b'/media/wren/WRENBOOT']>}},
  objectpath '/org/freedesktop/UDisks2/block_devices/loop0': {
    'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 1792>, 'Drive': <objectpath '/'>},
    'org.freedesktop.UDisks2.Loop': {'BackingFile': <b'/tmp/x.img'>}}
},))";

TEST(Udisks, ObjectsOfAReply) {
  // The expected type is given to the parser, so a mistake in the text above yields null and stops
  // at the assertion instead of giving a value of some other shape.
  GVariant* reply = g_variant_parse(G_VARIANT_TYPE("(a{oa{sa{sv}}})"), kObjects, nullptr, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_ref_sink(reply);
  const auto objects = parseManagedObjects(reply);
  // The reply is released before the checks, so they also require that the parsed objects do not
  // point into it.
  g_variant_unref(reply);
  // The reply holds four objects; the drive has no Block interface and drops out, while the other
  // three keep the reply's order.
  ASSERT_EQ(objects.size(), 3u);  // the drive is no block device
  const std::string drive = "/org/freedesktop/UDisks2/drives/QEMU_HARDDISK_WRENVM0001";
  // Device number 2048 is 8 * 256 + 0, so 8:0. The disk has a partition table but no file system
  // and no partition, so the partition's number, table, offset and size stay empty or zero.
  EXPECT_EQ(objects[0], (BlockObject{"/org/freedesktop/UDisks2/block_devices/sda", makedev(8, 0), drive, "", "", "",
                                     false, {}, true, 0, "", 0, 0}));
  // 2049 is 8:1. The offset is 1 MiB and the size 4 GiB. The mount point arrives as a byte string
  // and is expected as an ordinary one.
  EXPECT_EQ(objects[1], (BlockObject{"/org/freedesktop/UDisks2/block_devices/sda1", makedev(8, 1), drive, "WRENBOOT",
                                     "vfat", "FAT32", true, {"/media/wren/WRENBOOT"}, false, 1,
                                     "/org/freedesktop/UDisks2/block_devices/sda", 1048576, 4294967296}));
  // The path "/" is how udisks2 says that there is no drive. This object also lacks the label and
  // type properties, and must still be listed.
  EXPECT_EQ(objects[2].drive, "/");
  EXPECT_FALSE(objects[2].filesystem);
  ASSERT_NE(findByDevno(objects, makedev(8, 1)), nullptr);
  EXPECT_EQ(findByDevno(objects, makedev(8, 1))->label, "WRENBOOT");
  // 8:16 is in none of the objects, and a device not found gives a null pointer; callers have to
  // check before they use the result, as the assertion above does.
  EXPECT_EQ(findByDevno(objects, makedev(8, 16)), nullptr);
  // Anything but a reply of that type gives nothing.
  EXPECT_TRUE(parseManagedObjects(nullptr).empty());
  // A well-formed value of the wrong type, where the check before it passes no value at all.
  GVariant* other = g_variant_ref_sink(g_variant_new("(s)", "x"));
  EXPECT_TRUE(parseManagedObjects(other).empty());
  g_variant_unref(other);
}

TEST(Udisks, CallArguments) {
  // The layout can fail on a small disk, so the result is tested before it is dereferenced.
  auto layout = stickLayout(16ULL << 30);
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->size(), 2u);
  // The boot partition starts at 1 MiB and is 4096 MiB long, so it ends at 4097 MiB, exactly where
  // the data partition below begins.
  EXPECT_EQ((*layout)[0], (NewPartition{1ULL << 20, 4096ULL << 20, "0x0c", "vfat", "WRENBOOT"}));
  // The size of 0 asks udisks2 for the largest partition that fits, so the layout need not work
  // out the end of the disk.
  EXPECT_EQ((*layout)[1], (NewPartition{4097ULL << 20, 0, "0x07", "exfat", "WREN"}));
  // The data partition needs a MiB after the boot partition's end.
  EXPECT_FALSE(stickLayout((4097ULL << 20) + (1 << 20)));
  // The pair marks the limit: with 4097 MiB taken, a disk of 4098 MiB is refused and one of 4099
  // MiB accepted, so one MiB past the boot partition is not enough.
  EXPECT_TRUE(stickLayout((4097ULL << 20) + (2 << 20)));

  // The call takes two option sets, one for creating the partition and one for formatting it, and
  // the label belongs in the second only. In both, no_user_interaction is false, which lets polkit
  // show its password dialog.
  EXPECT_EQ(printed(createPartitionArgs((*layout)[0])),
            "(uint64 1048576, uint64 4294967296, '0x0c', '', {'auth.no_user_interaction': <false>}, 'vfat', "
            "{'auth.no_user_interaction': <false>, 'label': <'WRENBOOT'>})");
  // Extra options are given as GVariant text and join the authorization entry, so no caller has to
  // repeat that one.
  EXPECT_EQ(printed(options("'flags': <42>")), "{'auth.no_user_interaction': <false>, 'flags': <42>}");

  // The held descriptor never claims the disk (the service partitions and
  // mounts it meanwhile); the short check does.
  EXPECT_EQ(openFlags(false) & O_EXCL, 0);
  // Only the masked bits are compared, so the access mode is left out of this test. Direct and
  // synchronous writing is expected of the held descriptor.
  EXPECT_EQ(openFlags(false) & (O_DIRECT | O_SYNC | O_CLOEXEC), O_DIRECT | O_SYNC | O_CLOEXEC);
  // The short check has O_EXCL and must not have O_DIRECT: both bits are in the mask, but only one
  // is in the expected value.
  EXPECT_EQ(openFlags(true) & (O_EXCL | O_DIRECT), O_EXCL);
}

TEST(Udisks, WhichMountIsOurs) {
  // id parent major:minor root point options - type source superoptions
  const std::string info =
      "30 1 8:1 / /media/wren/WRENBOOT rw,nosuid,nodev,relatime shared:1 - vfat /dev/sda1 "
      "rw,uid=1000,gid=1000,fmask=0022,flush\n"
      "31 1 8:2 / /media/bob/WREN rw,nosuid,nodev - exfat /dev/sda2 rw,uid=1001,gid=1001\n"
      "32 1 8:17 / /mnt/sys rw - vfat /dev/sdb1 rw\n"
      "33 1 8:18 / /media/wren/RO ro,nosuid - vfat /dev/sdb2 ro,uid=1000\n"
      "34 1 8:33 /folder /media/wren/BIND rw - vfat /dev/sdc1 rw,uid=1000\n"
      "35 1 8:34 / /run/media/wren/MY\\040STICK rw - exfat /dev/sdc2 rw,uid=1000,gid=1000\n"
      "36 1 8:49 / /media/wrenfoo/X rw - vfat /dev/sdd1 rw,uid=1000\n";
  // No value means that none of the device's mounts can be used as ours.
  struct Case {
    dev_t devno;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {makedev(8, 1), "/media/wren/WRENBOOT"},      // the service's mount for us
      {makedev(8, 2), std::nullopt},                 // another user's
      {makedev(8, 17), std::nullopt},                // the system's
      {makedev(8, 18), std::nullopt},                // ours, but read-only
      {makedev(8, 33), std::nullopt},                // a folder bound elsewhere
      {makedev(8, 34), "/run/media/wren/MY STICK"},  // the other layout, escaped
      {makedev(8, 49), std::nullopt},                // a user whose name only starts like ours
      {makedev(8, 65), std::nullopt},                // not mounted at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mountFor(info, c.devno, 1000, "wren"), c.want) << major(c.devno) << ":" << minor(c.devno);
  }
  // This lookup goes by device number alone, so another user's mount is listed here though
  // mountFor() passes over it; the bound folder in the next check is the same.
  EXPECT_EQ(mountsOfDevno(info, makedev(8, 2)), std::vector<std::string>{"/media/bob/WREN"});
  EXPECT_EQ(mountsOfDevno(info, makedev(8, 33)), std::vector<std::string>{"/media/wren/BIND"});
  EXPECT_TRUE(mountsOfDevno(info, makedev(8, 65)).empty());
}

// Without the service (here: no system bus at all) the drives are listed
// all the same, and a preparation says what it needs before it touches
// anything. The fake machine's numbers are ones no block driver has.
TEST(Udisks, WithoutTheService) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("wren-udisks-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Creates the parent directories as needed, so the tree below can be written in any order. The
  // stream closes at once, and the file is complete for the backend.
  const auto put = [&](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  // The path runs through a USB device, as the real sysfs does. The disk's own files say nothing
  // of USB, yet the listing below has to report that bus.
  const fs::path disk = root / "sys/devices/pci0000:00/usb1/1-1/host0/block/sdz";
  put(root / "sys/devices/pci0000:00/usb1/1-1/idVendor", "46f4\n");
  put(disk / "dev", "1100:0\n");
  // Sysfs counts in units of 512 bytes: 33554432 * 512 is 16 GiB, and the partition's 1048576
  // further down is 512 MiB.
  put(disk / "size", "33554432\n");
  // This is the number that drive.ID is compared with below: "42" names this disk, "41" another
  // one.
  put(disk / "diskseq", "42\n");
  put(disk / "hidden", "0\n");
  put(disk / "queue/logical_block_size", "512\n");
  put(disk / "sdz1/partition", "1\n");
  put(disk / "sdz1/dev", "1100:1\n");
  put(disk / "sdz1/size", "1048576\n");
  fs::create_directories(root / "sys/block");
  // The link is relative, as in the real sysfs: from sys/block, one step up leads to sys/devices
  // inside the fake root, not to the machine's own tree.
  fs::create_directory_symlink("../devices/pci0000:00/usb1/1-1/host0/block/sdz", root / "sys/block/sdz");
  // The root file system lies on 1200:0, a different device, so the fake stick is neither the
  // system's disk nor mounted.
  put(root / "proc/self/mountinfo", "1 0 1200:0 / / rw - ext4 /dev/vdz rw\n");
  put(root / "proc/swaps", "Filename Type Size Used Priority\n");
  fs::create_directories(root / "dev");
  // Nothing listens at this path, so connecting to the system bus fails even on a machine that
  // does run udisks2.
  const std::string bus = "unix:path=" + (root / "no-bus").string();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);

  // The backend reads all three trees from the fake root, so the machine's real disks cannot show
  // up in the list.
  stick::UdisksBackend b(stick::LinuxRoots{(root / "sys").string(), (root / "dev").string(), (root / "proc").string()});
  auto listed = b.listDisks();
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].device, "/dev/sdz");
  EXPECT_EQ((*listed)[0].disk.Bus, "USB");
  EXPECT_EQ((*listed)[0].disk.Volumes.size(), 1u);

  stick::Drive drive;
  drive.Device = "/dev/sdz";
  drive.ID = "42";
  const auto ctx = base::Context::background();
  // The drive matches the listed one, so the call gets as far as the service and has to fail on
  // that.
  auto m = b.partition(ctx, stick::Logf(), drive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "preparing a stick needs the udisks2 service, which cannot be reached (no system bus): install and start "
            "udisks2 (package udisks2), or start Wren USB as root");
  // Another disk under the name: said before the service is asked.
  drive.ID = "41";
  // The ID no longer matches the disk's number 42. Any error will do as long as it is not the one
  // about the service, which proves the order of the two checks.
  m = b.locate(ctx, stick::Logf(), drive);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().find("preparing a stick needs"), std::string::npos) << m.error().text();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  fs::remove_all(root);
}

// Whether a stick can be prepared: root always; the user only with udisks2
// on the system bus, running or startable by the bus.
TEST(Udisks, PreparingNeedsTheServiceAsAUser) {
  // This text is for a bus that answers but has no udisks2; without a bus the wording differs, as
  // the first block shows.
  const std::string missing =
      "preparing a stick needs the udisks2 service, which is not running on this computer: install and start udisks2 "
      "(package udisks2), or start Wren USB as root";
  {
    const std::string bus = "unix:path=" + (fs::temp_directory_path() / "wren-no-such-bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
    // Root needs nothing, even with no bus to ask.
    EXPECT_EQ(preparingNeeds(true), std::nullopt);
    EXPECT_EQ(preparingNeeds(false),
              "preparing a stick needs the udisks2 service, which cannot be reached (no system bus): install and start "
              "udisks2 (package udisks2), or start Wren USB as root");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  {
    // The bus can start some service, just not the one needed, so a check that merely found the
    // list of names not empty would fail here.
    PrivateBus bus({"org.example.Other"});
    ASSERT_TRUE(bus.up());
    EXPECT_EQ(preparingNeeds(false), missing);
    EXPECT_EQ(preparingNeeds(true), std::nullopt);
    FakeService service(bus.address());
    ASSERT_TRUE(service.owned());
    // The bus still cannot start udisks2, but the name has an owner now, and that alone is enough.
    EXPECT_EQ(preparingNeeds(false), std::nullopt);
  }
  {
    PrivateBus bus({"org.freedesktop.UDisks2"});
    ASSERT_TRUE(bus.up());
    // The reverse case: nobody owns the name, but the bus lists it as one it could start. The
    // check has to accept that listing, as starting the service would only run /bin/false.
    EXPECT_EQ(preparingNeeds(false), std::nullopt);
  }
}

// A call the service does not answer (a password dialog left open, a
// format of a slow stick) ends as soon as the run is cancelled, as a
// cancellation; a run that ended before the call does not make it.
TEST(Udisks, CallsEndWhenTheRunIsCancelled) {
  // The order of these three matters at the end: the client goes first, then the service, and the
  // bus last.
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  FakeService service(bus.address());
  ASSERT_TRUE(service.owned());
  // Connects through the address variable that the PrivateBus has set, so the bus has to be up
  // before this.
  auto client = Client::connect();
  ASSERT_TRUE(client) << client.error().text();
  const std::string path = "/org/freedesktop/UDisks2/block_devices/sdz";
  const char* iface = "org.freedesktop.UDisks2.Block";

  auto ctx = base::Context::withCancel(base::Context::background());
  BusError e;
  // Shows first that the client reaches the object at all, so the failure of the Format call below
  // can only come from the cancellation. The reply belongs to the caller, who releases it.
  auto pong = (*client)->call(ctx, path, iface, "Ping", nullptr, true, e);
  ASSERT_TRUE(pong) << e.name << ": " << e.message;
  g_variant_unref(*pong);

  // The call below blocks this thread, so the cancellation has to come from another. The 300 ms
  // leave Format time to reach the service, which the count of 1 relies on.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx->cancel();
  });
  auto reply = (*client)->call(ctx, path, iface, "Format", g_variant_new("(s@a{sv})", "dos", options()), true, e);
  // Joined before any assertion: a failed ASSERT returns from the test, and a thread still
  // joinable would then terminate the program.
  canceller.join();
  ASSERT_FALSE(reply);
  ASSERT_TRUE(e.ended);
  EXPECT_EQ(service.formats(), 1);
  const auto err = errorFor(e, "partitioning /dev/sdz", true, "/dev/sdz");
  EXPECT_EQ(err.text(), "partitioning /dev/sdz: cancelled");
  EXPECT_TRUE(base::isCancelled(err));

  // The context was cancelled before this call. The count below stays at 1, which shows that the
  // request was never sent.
  reply = (*client)->call(ctx, path, iface, "Format", g_variant_new("(s@a{sv})", "dos", options()), true, e);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(e.ended);
  EXPECT_EQ(service.formats(), 1);

  // The connection still serves a live run.
  auto live = base::Context::withCancel(base::Context::background());
  pong = (*client)->call(live, path, iface, "Ping", nullptr, false, e);
  ASSERT_TRUE(pong) << e.name << ": " << e.message;
  g_variant_unref(*pong);
}

// The service's objects for a test of its own on that bus: GetManagedObjects
// answers `objects` as it stands; Rescan and Format on any block object
// are counted and handed to `react`, which may change the objects (udev
// catching up) or fail the call.
class FakeObjects : public BusService {
 public:
  using React = std::function<std::optional<std::string>(FakeObjects&, const std::string& method)>;
  // The objects and the reaction are in place before start() runs, because a handler may need them
  // as soon as the thread serves.
  FakeObjects(const std::string& address, std::string objects, React react)
      : objects_(std::move(objects)), react_(std::move(react)) {
    node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    start(address, [this](GDBusConnection* c) {
      static const GDBusInterfaceVTable vtable = {&FakeObjects::method, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/freedesktop/UDisks2", node_->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      // Both partition paths can be called whatever the object list shows at the time; the list is
      // only text and does not decide what is registered.
      for (const char* part : {"sdz1", "sdz2"}) {
        g_dbus_connection_register_object(c, fmt::format("/org/freedesktop/UDisks2/block_devices/{}", part).c_str(),
                                          node_->interfaces[1], &vtable, this, nullptr, nullptr);
      }
    });
  }
  ~FakeObjects() {
    // Nothing has to be answered at the end, since every call here gets its reply within the
    // handler.
    stop();
    g_dbus_node_info_unref(node_);
  }
  // Takes the mutex itself, so the caller must not hold it; a reaction may call it from the loop's
  // thread while the test's thread reads the counts.
  void show(std::string objects) {
    std::lock_guard lock(mu_);
    objects_ = std::move(objects);
  }
  int calls(const std::string& method) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), method));
  }
  // Hands out a copy made under the lock, so the test can compare it while the service goes on
  // running.
  std::vector<std::string> formats() {
    std::lock_guard lock(mu_);
    return formats_;
  }

 private:
  // The constructor picks the interfaces by position, the object manager as 0 and the block as 1,
  // so their order in this text must not change.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.DBus.ObjectManager'>"
      "<method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method></interface>"
      "<interface name='org.freedesktop.UDisks2.Block'>"
      "<method name='Rescan'><arg type='a{sv}' direction='in'/></method>"
      "<method name='Format'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>"
      "</interface></node>";

  static void method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name, GVariant* args,
                     GDBusMethodInvocation* inv, gpointer data) {
    auto* f = static_cast<FakeObjects*>(data);
    const std::string m = name;
    if (m == "GetManagedObjects") {
      std::string text;
      {
        std::lock_guard lock(f->mu_);
        // Only the copy is made under the lock; parsing and replying come after it. The text is
        // read anew for each call, so a change made by show() appears in the very next answer.
        text = f->objects_;
      }
      // The text is parsed as a tuple around the dictionary, because a method's reply must be a
      // tuple even when it has one value.
      g_dbus_method_invocation_return_value(
          inv, g_variant_parse(G_VARIANT_TYPE("(a{oa{sa{sv}}})"), text.c_str(), nullptr, nullptr, nullptr));
      return;
    }
    {
      std::lock_guard lock(f->mu_);
      // Counted before the reaction runs, so a call that is then made to fail is counted too.
      f->calls_.push_back(m);
      if (m == "Format") {
        const gchar* type = nullptr;
        GVariant* opts = nullptr;
        // The type is borrowed from the arguments, while the options come as a new reference that
        // has to be released below.
        g_variant_get(args, "(&s@a{sv})", &type, &opts);
        const gchar* label = "";
        // Without a label in the options the empty text stays. A label that is found points into
        // the options, so it is used before they are released.
        g_variant_lookup(opts, "label", "&s", &label);
        f->formats_.push_back(fmt::format("{} {} {}", path, type, label));
        g_variant_unref(opts);
      }
    }
    // Called with the mutex free: the reaction may call show(), which locks it, and std::mutex
    // cannot be locked twice by one thread.
    if (auto err = f->react_(*f, m)) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.UDisks2.Error.Failed", err->c_str());
    } else {
      // A null value sends an empty reply, which fits both methods, as neither declares a result.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  GDBusNodeInfo* node_ = nullptr;
  std::string objects_;
  React react_;
  std::vector<std::string> calls_;
  std::vector<std::string> formats_;
};

// The stick sdz as udisks2 shows it: a dos table and, when given, its
// first partition (without a file system when `type` is empty).
std::string stickObjects(const std::string& type = "none", const std::string& label = "") {
  // Device number 64768 is 253 * 256, so 253:0, and the partition's 64769 is 253:1.
  std::string out =
      "({objectpath '/org/freedesktop/UDisks2/block_devices/sdz': {"
      "'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 64768>}, "
      "'org.freedesktop.UDisks2.PartitionTable': {'Type': <'dos'>}}";
  // "none" leaves the partition out altogether. An empty type is something else: the partition is
  // there, but has no Filesystem interface.
  if (type != "none") {
    // The doubled braces are fmt's way to write one. The Filesystem part is passed as an argument,
    // so its braces stay single. The empty mount list needs its type written out, as an empty
    // array has none of its own.
    out += fmt::format(
        ", objectpath '/org/freedesktop/UDisks2/block_devices/sdz1': {{"
        "'org.freedesktop.UDisks2.Block': {{'DeviceNumber': <uint64 64769>, 'IdType': <'{}'>, 'IdLabel': <'{}'>}}, "
        "'org.freedesktop.UDisks2.Partition': {{'Number': <uint32 1>, 'Offset': <uint64 1048576>, "
        "'Table': <objectpath '/org/freedesktop/UDisks2/block_devices/sdz'>}}{}}}",
        type, label, type.empty() ? "" : ", 'org.freedesktop.UDisks2.Filesystem': {'MountPoints': <@aay []>}");
  }
  // The trailing comma is what makes this a tuple of one in GVariant's text form.
  return out + "},)";
}

TEST(Udisks, WhatTheServiceShowsOfAStep) {
  const auto parse = [](const std::string& text) {
    GVariant* v = g_variant_ref_sink(
        g_variant_parse(G_VARIANT_TYPE("(a{oa{sa{sv}}})"), text.c_str(), nullptr, nullptr, nullptr));
    auto out = parseManagedObjects(v);
    g_variant_unref(v);
    return out;
  };
  const std::string disk = "/org/freedesktop/UDisks2/block_devices/sdz";
  const std::string part = disk + "1";
  const NewPartition boot{1ULL << 20, 4096ULL << 20, "0x0c", "vfat", "WRENBOOT"};
  // Each list of objects is judged twice, as the result of making a partition and as that of
  // making a table; an empty value means that the step is not shown yet.
  struct Case {
    std::string objects;
    StepSeen partition;
    StepSeen table;
  };
  // A partition of the right place but with the wrong type or label counts as having no file
  // system, so the caller goes on trying. For the table it is the reverse: any partition still
  // shown means the old table, so only the bare disk is done.
  const Case cases[] = {
      {stickObjects("vfat", "WRENBOOT"), {Shown::Done, part}, {}},  // an old partition: not the new table yet
      {stickObjects("", ""), {Shown::NoFileSystem, part}, {}},
      {stickObjects("exfat", "WRENBOOT"), {Shown::NoFileSystem, part}, {}},  // udev read the old content
      {stickObjects("vfat", "OLD"), {Shown::NoFileSystem, part}, {}},
      {stickObjects(), {}, {Shown::Done, disk}},
      {"({objectpath '/org/freedesktop/UDisks2/block_devices/sdz': {"
       "'org.freedesktop.UDisks2.Block': {'DeviceNumber': <uint64 64768>}}},)",
       {},
       {}},
  };
  for (const Case& c : cases) {
    const auto objects = parse(c.objects);
    EXPECT_EQ(newPartitionSeen(objects, disk, 1, boot), c.partition) << c.objects;
    EXPECT_EQ(newTableSeen(objects, disk), c.table) << c.objects;
  }
  // A partition 1 elsewhere on the disk is not the one made.
  NewPartition moved = boot;
  // The objects show the partition at 1 MiB while 2 MiB is asked for, so the right number, type
  // and label are not enough.
  moved.offset = 2ULL << 20;
  EXPECT_EQ(newPartitionSeen(parse(stickObjects("vfat", "WRENBOOT")), disk, 1, moved), StepSeen{});

  const std::string timedOut = "Error synchronizing after formatting with type `vfat`: Timed out waiting for object";
  // It takes both the Failed name and the time-out text. The checks below drop one or the other,
  // and the last one shows that a cancelled call does not count even with the text.
  EXPECT_TRUE(waitedInVain({"org.freedesktop.UDisks2.Error.Failed", timedOut}));
  EXPECT_FALSE(waitedInVain({"org.freedesktop.UDisks2.Error.Failed", "Error formatting: mkfs.vfat failed"}));
  EXPECT_FALSE(waitedInVain({"org.freedesktop.DBus.Error.NoReply", "Timed out waiting for object"}));
  EXPECT_FALSE(waitedInVain({"", timedOut, base::cancelledError()}));
}

// A step whose wait gave up is done once the service shows it; a
// partition that keeps showing no file system is rescanned, then formatted
// once more; one that never shows fails with the step's own error.
TEST(Udisks, AStepWhoseWaitGaveUp) {
  const std::string part = "/org/freedesktop/UDisks2/block_devices/sdz1";
  const NewPartition boot{1ULL << 20, 4096ULL << 20, "0x0c", "vfat", "WRENBOOT"};
  // The error that the original step ended with. It is the one reported if the result never shows
  // up.
  const BusError first{"org.freedesktop.UDisks2.Error.Failed",
                       "Error synchronizing after formatting with type `vfat`: Timed out waiting for object"};
  const std::string doing = "creating the WRENBOOT partition on /dev/sdz";
  // Short waits keep the failing cases quick, since those have to run until patience is used up.
  const Patience quick{2, 5, std::chrono::milliseconds(20)};
  const auto done = stickObjects("vfat", "WRENBOOT");
  // `rescans` and `formats` are what the service must have received by the end, so a case also
  // fails if the right result came by needless calls.
  struct Case {
    std::string name;
    std::string objects;
    FakeObjects::React react;
    std::string want;  // the path, or the error
    int rescans;
    std::vector<std::string> formats;
  };
  // Lets the call succeed but leaves the objects as they were.
  const auto nothing = [](FakeObjects&, const std::string&) { return std::optional<std::string>(); };
  // The counts show the order: two rescans come before the one Format. When that changes nothing,
  // two more follow, which makes 4, and no second Format. With no partition shown there is nothing
  // to rescan, so both counts stay 0.
  const Case cases[] = {
      {"shown at once", done, nothing, part, 0, {}},
      {"shown after a rescan", stickObjects("", ""),
       [&](FakeObjects& f, const std::string& m) {
         if (m == "Rescan") f.show(done);
         return std::optional<std::string>();
       },
       part, 1, {}},
      {"formatted again", stickObjects("", ""),
       [&](FakeObjects& f, const std::string& m) {
         if (m == "Format") f.show(done);
         return std::optional<std::string>();
       },
       part, 2, {part + " vfat WRENBOOT"}},
      {"formatted again, whose wait gave up too", stickObjects("", ""),
       [&](FakeObjects& f, const std::string& m) -> std::optional<std::string> {
         // Format does its work here and still reports the time-out, so the second error must lead
         // back to looking at the objects and not to a failure.
         if (m != "Format") return std::nullopt;
         f.show(done);
         return first.message;
       },
       part, 2, {part + " vfat WRENBOOT"}},
      {"never a file system", stickObjects("", ""), nothing, doing + ": " + first.message, 4,
       {part + " vfat WRENBOOT"}},
      {"formatting again fails", stickObjects("", ""),
       [](FakeObjects&, const std::string& m) -> std::optional<std::string> {
         // This error is not a time-out, so it ends the wait at once and is reported in place of
         // the first one.
         if (m == "Format") return std::string("Error wiping device: Failed to open the device");
         return std::nullopt;
       },
       doing + ": Error wiping device: Failed to open the device", 2, {part + " vfat WRENBOOT"}},
      {"no partition at all", stickObjects(), nothing, doing + ": " + first.message, 0, {}},
  };
  // Each case gets a fresh bus and service, so counts and objects do not carry over to the next.
  for (const Case& c : cases) {
    PrivateBus bus;
    ASSERT_TRUE(bus.up());
    FakeObjects service(bus.address(), c.objects, c.react);
    ASSERT_TRUE(service.up());
    auto client = Client::connect();
    ASSERT_TRUE(client) << client.error().text();
    std::vector<std::string> log;
    // The lambda given here decides what counts as shown; the wait itself only fetches the objects
    // and acts on the answer.
    auto got = awaitShown(
        **client, base::Context::background(), first, doing, "/dev/sdz", &boot,
        [&](const auto& objects) { return newPartitionSeen(objects, "/org/freedesktop/UDisks2/block_devices/sdz", 1, boot); },
        [&](const std::string& line) { log.push_back(line); }, quick);
    // Path and error text share one expected field, so a case that fails in the wrong way shows
    // the actual error in the test's output.
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.name;
    EXPECT_EQ(service.calls("Rescan"), c.rescans) << c.name;
    EXPECT_EQ(service.formats(), c.formats) << c.name;
    ASSERT_FALSE(log.empty());
    // The first line must be logged even when the result is there at once, and has to name both
    // the step and the reason for the wait.
    EXPECT_EQ(log.front(), "udisks2 stopped waiting for udev while " + doing + " (" + first.message +
                               "); waiting for it to show the result");
  }

  // The run's end ends the wait.
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  // The list never changes and the table is looked for under a path that is not in it, so the wait
  // cannot end by success.
  FakeObjects service(bus.address(), stickObjects(), [](FakeObjects&, const std::string&) { return std::optional<std::string>(); });
  auto client = Client::connect();
  ASSERT_TRUE(client);
  auto ctx = base::Context::withCancel(base::Context::background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->cancel();
  });
  // A table step has no partition to format again, so none is passed.
  auto got = awaitShown(**client, ctx, first, doing, "/dev/sdz", nullptr,
                        [&](const auto& objects) { return newTableSeen(objects, "/nowhere"); },
                        [](const std::string&) {}, Patience{2, 1000, std::chrono::milliseconds(20)});
  // Joined before the assertion, which would otherwise leave the test with the thread still
  // joinable.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::isCancelled(got.error()));
}

}  // namespace
