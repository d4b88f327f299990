// The udisks2 client: reading its objects, building call arguments,
// its errors as texts, and the calls themselves over GDBus.
#include "stick/linux/udisks.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "stick/linux/sysfs.h"

namespace stick::udisks {

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";

// Copies the text out, since the string belongs to the variant. Null and other types give an empty
// string, so the result of a failed lookup can be passed in unchecked.
std::string str(GVariant* v) {
  if (!v) return {};
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(v, nullptr);
  }
  return {};
}

// Takes over one reference and drops it at the end of the scope; null is allowed. A copy would
// drop the same reference again, so build each in place.
struct VariantPtr {
  GVariant* v = nullptr;
  ~VariantPtr() {
    if (v) g_variant_unref(v);
  }
};

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBootStart = kMiB;
// The boot partition fills 1 MiB to 4097 MiB, so the data partition starts at byte 4296015872.
constexpr std::uint64_t kBootSize = 4096 * kMiB;

std::string capitalised(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Compares whole entries, so "uid=100" is not found in "uid=1000", nor "ro" in
// "errors=remount-ro".
bool hasOption(std::string_view options, std::string_view opt) {
  for (const auto o : base::split(options, ',')) {
    if (o == opt) return true;
  }
  return false;
}

}  // namespace

// Turns the reply of GetManagedObjects into plain records that own their strings, so the reply may
// be freed afterwards. A null or a reply of another type gives an empty list.
std::vector<BlockObject> parseManagedObjects(GVariant* reply) {
  std::vector<BlockObject> out;
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a{oa{sa{sv}}})"))) return out;
  VariantPtr objects{g_variant_get_child_value(reply, 0)};
  GVariantIter it;
  g_variant_iter_init(&it, objects.v);
  const gchar* path = nullptr;
  GVariant* ifaces = nullptr;
  // The path is borrowed from the reply, but each round hands over a new reference to the
  // interfaces; the holder in the loop drops it, also on continue.
  while (g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &ifaces)) {
    VariantPtr hold{ifaces};
    VariantPtr block{g_variant_lookup_value(ifaces, kBlockIface, G_VARIANT_TYPE_VARDICT)};
    // Objects without the block interface, such as drives and the manager, are passed over.
    if (!block.v) continue;
    BlockObject b;
    b.path = path;
    guint64 devno = 0;
    if (g_variant_lookup(block.v, "DeviceNumber", "t", &devno)) b.devno = static_cast<dev_t>(devno);
    VariantPtr drive{g_variant_lookup_value(block.v, "Drive", G_VARIANT_TYPE_OBJECT_PATH)};
    // udisks2 writes "/" for a block device without a drive; a missing property is treated alike.
    b.drive = drive.v ? str(drive.v) : "/";
    for (auto [key, field] : {std::pair{"IdLabel", &b.label}, std::pair{"IdType", &b.type},
                              std::pair{"IdVersion", &b.version}}) {
      VariantPtr v{g_variant_lookup_value(block.v, key, G_VARIANT_TYPE_STRING)};
      *field = str(v.v);
    }
    VariantPtr fsys{g_variant_lookup_value(ifaces, "org.freedesktop.UDisks2.Filesystem", G_VARIANT_TYPE_VARDICT)};
    // The mere presence of the interface marks a file system, mounted or not; the mount points may
    // well be empty.
    if (fsys.v) {
      b.filesystem = true;
      VariantPtr points{g_variant_lookup_value(fsys.v, "MountPoints", G_VARIANT_TYPE("aay"))};
      if (points.v) {
        for (gsize i = 0, n = g_variant_n_children(points.v); i < n; ++i) {
          VariantPtr p{g_variant_get_child_value(points.v, i)};
          gsize len = 0;
          // Mount points come as byte arrays that count their closing zero: "/mnt" arrives with
          // length 5, and the zero is stripped below. An empty array may give a null pointer,
          // hence the "" in its place.
          const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(p.v, &len, 1));
          std::string s(bytes ? bytes : "", len);
          while (!s.empty() && s.back() == '\0') s.pop_back();
          b.mountPoints.push_back(std::move(s));
        }
      }
    }
    VariantPtr table{g_variant_lookup_value(ifaces, "org.freedesktop.UDisks2.PartitionTable", G_VARIANT_TYPE_VARDICT)};
    b.partitionTable = table.v != nullptr;
    VariantPtr part{g_variant_lookup_value(ifaces, "org.freedesktop.UDisks2.Partition", G_VARIANT_TYPE_VARDICT)};
    if (part.v) {
      guint32 number = 0;
      guint64 offset = 0, size = 0;
      if (g_variant_lookup(part.v, "Number", "u", &number)) b.partNumber = static_cast<int>(number);
      if (g_variant_lookup(part.v, "Offset", "t", &offset)) b.offset = offset;
      if (g_variant_lookup(part.v, "Size", "t", &size)) b.size = size;
      VariantPtr t{g_variant_lookup_value(part.v, "Table", G_VARIANT_TYPE_OBJECT_PATH)};
      b.table = str(t.v);
    }
    out.push_back(std::move(b));
  }
  return out;
}

// The pointer leads into the caller's vector and lasts only as long as that is neither changed nor
// destroyed.
const BlockObject* findByDevno(const std::vector<BlockObject>& objects, dev_t devno) {
  for (const BlockObject& b : objects) {
    if (b.devno == devno) return &b;
  }
  return nullptr;
}

// Plans the two partitions in bytes. The smallest disk accepted is 4099 MiB: 1 before the boot
// partition, 4096 for it and 2 for the data partition, of which rounding to a whole MiB may cost
// almost one.
Result<std::vector<NewPartition>> stickLayout(std::uint64_t diskBytes) {
  const std::uint64_t dataStart = kBootStart + kBootSize;
  // The data partition ends on a whole MiB, at least a MiB long.
  if (diskBytes < dataStart + 2 * kMiB) return base::fail("the disk is too small for the two partitions");
  // The size 0 of the second partition asks udisks2 to make it as large as the space allows.
  return std::vector<NewPartition>{{kBootStart, kBootSize, "0x0c", "vfat", "WRENBOOT"},
                                   {dataStart, 0, "0x07", "exfat", "WREN"}};
}

// Done only when the disk shows a table and no partition refers to it any more. Until then the
// empty result makes awaitShown look again.
StepSeen newTableSeen(const std::vector<BlockObject>& objects, const std::string& disk) {
  const BlockObject* self = nullptr;
  for (const BlockObject& b : objects) {
    if (b.path == disk) self = &b;
    // An old partition still shown means the service has not read the new table.
    if (b.partNumber > 0 && b.table == disk) return {};
  }
  if (!self || !self->partitionTable) return {};
  return {Shown::Done, disk};
}

StepSeen newPartitionSeen(const std::vector<BlockObject>& objects, const std::string& disk, int number,
                          const NewPartition& p) {
  for (const BlockObject& b : objects) {
    if (b.table != disk || b.partNumber != number) continue;
    // The same number at another offset is a partition of the old table, still shown; wait for the
    // service to catch up.
    if (b.offset != p.offset) return {};
    // Type and label must both fit, or an older file system at the same place would pass for the
    // new one. Otherwise the path is still handed back, because awaitShown needs it to rescan or
    // format the partition.
    if (b.filesystem && b.type == p.fsType && b.label == p.label) return {Shown::Done, b.path};
    return {Shown::NoFileSystem, b.path};
  }
  return {};
}

bool waitedInVain(const BusError& e) {
  // The service's own wording of that wait, inside its error for the step
  // ("Error synchronizing after formatting with type `vfat`: Timed out
  // waiting for object").
  return !e.ended && e.name.starts_with("org.freedesktop.UDisks2.Error.") &&
         e.message.find("Timed out waiting for object") != std::string::npos;
}

// `extra` holds further entries in GVariant's text form, without a leading comma: "'a': <true>"
// yields {'auth.no_user_interaction': <false>, 'a': <true>}. The text is parsed, so any string put
// into it must be quoted for that syntax.
GVariant* options(std::string_view extra) {
  const std::string text = fmt::format("{{'auth.no_user_interaction': <false>{}{}}}", extra.empty() ? "" : ", ", extra);
  GError* err = nullptr;
  GVariant* v = g_variant_parse(G_VARIANT_TYPE_VARDICT, text.c_str(), nullptr, nullptr, &err);
  if (!v) {
    // Only a programming error reaches this: the extra entries are ours.
    g_error("bad options %s: %s", text.c_str(), err->message);
  }
  return v;
}

namespace {

// The options of formatting `p`: its label, a password prompt allowed.
GVariant* formatOptions(const NewPartition& p) {
  // Built value by value rather than through the text of options(), so a quote in a label needs no
  // escaping.
  GVariantBuilder fsOptions;
  g_variant_builder_init(&fsOptions, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&fsOptions, "{sv}", "auth.no_user_interaction", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&fsOptions, "{sv}", "label", g_variant_new_string(p.label.c_str()));
  return g_variant_builder_end(&fsOptions);
}

}  // namespace

// The first dictionary holds the options of the partition, the second those of its formatting. The
// casts matter: "t" reads a 64-bit value from the variable arguments, whatever type was passed.
GVariant* createPartitionArgs(const NewPartition& p) {
  // An MBR has no partition names: the name stays empty.
  return g_variant_new("(ttss@a{sv}s@a{sv})", static_cast<guint64>(p.offset), static_cast<guint64>(p.size),
                       p.type.c_str(), "", options(), p.fsType.c_str(), formatOptions(p));
}

// On a block device O_EXCL makes the open fail while the system uses it, for instance when it is
// mounted. O_DIRECT obliges whoever reads or writes through the descriptor to use aligned buffers,
// lengths and offsets.
int openFlags(bool exclusive) {
  // O_SYNC: every write of the boot code reaches the stick before the
  // call returns; O_DIRECT: its read-back comes from the stick itself.
  return exclusive ? O_EXCL | O_CLOEXEC : O_DIRECT | O_SYNC | O_CLOEXEC;
}

bool serviceMissing(const BusError& e) {
  // Must come before the test for an empty name: a cancelled call has no error name either and
  // would pass for a missing bus.
  if (e.ended) return false;
  if (e.name.empty()) return true;  // no system bus at all
  // The name has no owner, the service could not be started, it lacks the object or method asked
  // for, or the connection is gone. Disconnected is also the name that call() gives to a
  // connection closed on this side.
  for (const char* name : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                           "org.freedesktop.DBus.Error.SpawnFailed", "org.freedesktop.DBus.Error.Spawn.ExecFailed",
                           "org.freedesktop.DBus.Error.Spawn.ChildExited", "org.freedesktop.DBus.Error.Spawn.FileInvalid",
                           "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownInterface",
                           "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.Disconnected"}) {
    if (e.name == name) return true;
  }
  return false;
}

// Turns a failed call into the text a person reads. `doing` names the step ("connecting to the
// system bus"), `changed` tells whether the disk may already have been altered, and `holder` who
// keeps the device busy, empty when unknown. Cancellation is settled first, since such an error
// carries no name to go by.
Error errorFor(const BusError& e, std::string_view doing, bool changed, std::string_view device,
               std::string_view holder) {
  const std::string_view n = e.name;
  if (e.ended) return Error(fmt::format("{}: cancelled", doing), *e.ended);
  if (n == "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed") {
    return Error(changed ? fmt::format(kDismissedLater, doing) : std::string(kDismissed));
  }
  if (n == "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain") return Error(fmt::format(kNoAgent, capitalised(doing)));
  if (n == "org.freedesktop.UDisks2.Error.NotAuthorized") return Error(fmt::format(kNotAuthorized, doing));
  if (n == "org.freedesktop.UDisks2.Error.DeviceBusy") {
    return Error(holder.empty() ? fmt::format(kBusyUnknown, device) : fmt::format(kBusy, device, holder));
  }
  if (serviceMissing(e)) {
    return Error(fmt::format(kNoService, e.name.empty() ? kNoSystemBus : kServiceNotRunning));
  }
  // A wait that ran out on this side arrives here too, because call() names it NoReply.
  if (n == "org.freedesktop.DBus.Error.NoReply" || n == "org.freedesktop.DBus.Error.Timeout" ||
      n == "org.freedesktop.DBus.Error.TimedOut") {
    return Error(fmt::format("udisks2 did not answer while {}: {}", doing, e.message));
  }
  return Error(fmt::format("{}: {}", doing, e.message));
}

// Once a password was asked for, a plain NotAuthorized means that none was given, which deserves a
// text of its own. Everything else goes to errorFor as a failure before any change.
Error openingRefused(const BusError& e, bool asked, std::string_view doing, std::string_view device) {
  if (asked && !e.ended && e.name == "org.freedesktop.UDisks2.Error.NotAuthorized") return Error(kPasswordNotGiven);
  return errorFor(e, doing, false, device);
}

// Lists the points of each mount with this device number, in the order of the table, as mountinfo
// writes them, octal escapes included.
std::vector<std::string> mountsOfDevno(std::string_view mountinfo, dev_t devno) {
  std::vector<std::string> out;
  const std::string want = fmt::format("{}:{}", major(devno), minor(devno));
  for (const auto line : base::split(mountinfo, '\n')) {
    std::vector<std::string_view> f;
    for (const auto w : base::split(line, ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    if (f.size() < 6 || f[2] != want) continue;
    out.push_back(std::string(f[4]));
  }
  return out;
}

// Finds where this user's own writable mount of the device is. The number, the root, the place
// under /media or /run/media, the uid and the absence of "ro" must all fit, and the first such
// line wins.
std::optional<std::string> mountFor(std::string_view mountinfo, dev_t devno, uid_t uid, std::string_view user) {
  const std::string want = fmt::format("{}:{}", major(devno), minor(devno));
  const std::string uidOption = fmt::format("uid={}", uid);
  for (const auto line : base::split(mountinfo, '\n')) {
    std::vector<std::string_view> f;
    for (const auto w : base::split(line, ' ')) {
      if (!w.empty()) f.push_back(w);
    }
    // id parent major:minor root point options [optional...] - type source superoptions
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // In "98 29 8:17 / /run/media/u1/WREN rw - exfat /dev/sdb1 rw,uid=1000" the dash is field 6
    // and the super options field 9, which must exist. A root other than "/" shows only a part of
    // the file system and does not count.
    if (f.size() < 6 || dash + 3 >= f.size() || f[2] != want || f[3] != "/") continue;
    // Mount points are written with octal escapes; a user's name has none
    // of the escaped characters, so the raw prefix is compared.
    const std::string_view point = f[4];
    // The slash after the name keeps user "u1" from matching /media/u10/. An empty name is ruled
    // out first.
    const bool underMedia = !user.empty() && (point.starts_with(fmt::format("/media/{}/", user)) ||
                                              point.starts_with(fmt::format("/run/media/{}/", user)));
    // The uid belongs to the file system and stands among the super options; "ro" is looked up
    // among the mount's own options in field 5.
    if (underMedia && hasOption(f[dash + 3], uidOption) && !hasOption(f[5], "ro")) {
      return sysfs::unescapeOctal(point);
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<Client>> Client::connect() {
  // A connection of our own rather than the process's shared one: it
  // follows the bus address of the moment, and a system bus that goes away
  // fails our calls instead of ending the program.
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  GDBusConnection* c = nullptr;
  if (address) {
    // The second flag makes GDBus greet the bus and receive a unique name, without which
    // needsPassword has no subject to ask about.
    c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
  }
  if (!c) {
    const std::string msg = err ? err->message : "no system bus";
    if (err) g_error_free(err);
    // The empty error name is what makes errorFor say that there is no system bus.
    return base::fail(errorFor(BusError{"", msg, std::nullopt}, "connecting to the system bus", false, ""));
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return std::unique_ptr<Client>(new Client(c));
}

Client::~Client() {
  // Nobody else shares this connection, so it can be closed outright; a failure to close is
  // ignored.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

namespace {

// One call in flight, served by a main context of the calling thread's
// own, so that the run's end can be looked at while it waits.
struct Pending {
  const Ctx* ctx = nullptr;
  GCancellable* cancellable = nullptr;
  bool done = false;
  GVariant* reply = nullptr;
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
};

void callDone(GObject* source, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Reply, descriptor list and error now belong to Pending; call() frees them or hands them on. No
  // reply means failure.
  p->reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &p->fds, res, &p->err);
  p->done = true;
}

gboolean lookAtRun(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Cancelling does not end the wait by itself: GDBus then finishes the call with a cancelled
  // error, and callDone sets `done`. Repeating it on later ticks does no harm.
  if (*p->ctx && (*p->ctx)->done()) g_cancellable_cancel(p->cancellable);
  return G_SOURCE_CONTINUE;
}

// How often a waiting call looks whether the run has ended.
constexpr guint kLookMs = 20;

}  // namespace

// Sends one method call and blocks until the answer, a failure or the end of the run. On success
// the caller owns the reply and must unref it; otherwise `out` says why. Floating `args` are used
// up either way, and a null `service` means udisks2.
std::optional<GVariant*> Client::call(const Ctx& ctx, const std::string& path, const char* iface, const char* method,
                                      GVariant* args, bool interactive, BusError& out, int* fdOut,
                                      const char* service) {
  out = BusError{};
  if (ctx) {
    if (auto e = ctx->err()) {
      // No call will take these arguments, so the floating reference is claimed and dropped here
      // to free them.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      out.ended = std::move(e);
      out.message = "cancelled";
      return std::nullopt;
    }
  }
  // A person may take a while to type a password; everything else the
  // service does (format, mount, power off) also takes longer than the
  // bus's default 25 s on a slow stick.
  const int timeout = interactive ? G_MAXINT : 10 * 60 * 1000;
  // Without this flag the service may not bring up a password prompt and refuses instead.
  const auto flags = interactive ? G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION : G_DBUS_CALL_FLAGS_NONE;

  GMainContext* loop = g_main_context_new();
  // GDBus delivers the answer to the context that is the thread's default when the call starts, so
  // the push must precede it. The caller's own main loop, if any, is not run meanwhile.
  g_main_context_push_thread_default(loop);
  Pending p;
  p.ctx = &ctx;
  p.cancellable = g_cancellable_new();
  g_dbus_connection_call_with_unix_fd_list(bus_, service ? service : kService, path.c_str(), iface, method, args,
                                           nullptr, flags, timeout, nullptr, p.cancellable, callDone, &p);
  GSource* tick = g_timeout_source_new(kLookMs);
  g_source_set_callback(tick, lookAtRun, &p, nullptr);
  // The tick shares the context with the answer, so the blocking iteration below wakes at least
  // about every 20 ms and notices the end of the run.
  g_source_attach(tick, loop);
  while (!p.done) g_main_context_iteration(loop, TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  g_main_context_pop_thread_default(loop);
  g_main_context_unref(loop);
  g_object_unref(p.cancellable);

  GVariant* reply = p.reply;
  GUnixFDList* fds = p.fds;
  GError* err = p.err;
  if (!reply) {
    if (err) {
      if (err->domain == G_IO_ERROR && err->code == G_IO_ERROR_CANCELLED) {
        // Prefers the run's own reason for ending; the general cancelled error serves when it
        // gives none.
        out.ended = (ctx ? ctx->err() : std::nullopt).value_or(base::cancelledError());
      } else if (gchar* remote = g_dbus_error_get_remote_error(err)) {
        // The name has to be read before the strip below, which removes it from the message
        // together with GDBus's prefix and leaves the service's own words.
        out.name = remote;
        g_free(remote);
        g_dbus_error_strip_remote_error(err);
      } else {
        // A local failure of the bus (a closed connection, a timeout).
        out.name = err->domain == G_IO_ERROR && err->code == G_IO_ERROR_TIMED_OUT ? "org.freedesktop.DBus.Error.NoReply"
                   : err->domain == G_IO_ERROR && err->code == G_IO_ERROR_CLOSED ? "org.freedesktop.DBus.Error.Disconnected"
                                                                                 : "org.freedesktop.DBus.Error.Failed";
      }
      out.message = err->message;
      g_error_free(err);
    }
    if (fds) g_object_unref(fds);
    return std::nullopt;
  }
  if (err) g_error_free(err);
  // Tells a reply without a descriptor from one with it. After a failed call *fdOut is left
  // untouched.
  if (fdOut) *fdOut = -1;
  if (fds) {
    // The list owns its descriptors: take them out, so that nothing keeps
    // a second copy of ours open once we close it.
    gint n = 0;
    gint* taken = g_unix_fd_list_steal_fds(fds, &n);
    // The first descriptor goes to the caller, who must close it; the others, or all of them when
    // none was wanted, are closed here so that they do not leak.
    for (gint i = 0; i < n; ++i) {
      if (i == 0 && fdOut) {
        *fdOut = taken[i];
      } else {
        ::close(taken[i]);
      }
    }
    g_free(taken);
    g_object_unref(fds);
  }
  return reply;
}

// Asks polkit whether `action` would need a password, without showing a prompt. Nothing is
// returned when polkit cannot be asked or answers in another shape, which callers must keep apart
// from a plain no.
std::optional<bool> Client::needsPassword(const Ctx& ctx, const char* action) {
  // The subject is this connection, the one the service asks polkit about.
  const gchar* self = g_dbus_connection_get_unique_name(bus_);
  if (!self) return std::nullopt;
  GVariantBuilder subject;
  g_variant_builder_init(&subject, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(self));
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
  // The subject is a pair of kind and details; the flags are 0, so polkit only answers and starts
  // no authentication.
  GVariant* args = g_variant_new("((s@a{sv})s@a{ss}us)", "system-bus-name", g_variant_builder_end(&subject), action,
                                 g_variant_builder_end(&details), 0u, "");
  BusError e;
  auto reply = call(ctx, "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
                    "CheckAuthorization", args, false, e, nullptr, "org.freedesktop.PolicyKit1");
  if (!reply) return std::nullopt;
  VariantPtr hold{*reply};
  if (!g_variant_is_of_type(*reply, G_VARIANT_TYPE("((bba{ss}))"))) return std::nullopt;
  gboolean authorized = FALSE, challenge = FALSE;
  g_variant_get(*reply, "((bb@a{ss}))", &authorized, &challenge, nullptr);
  // True only if authenticating would help. An action already allowed gives false, and so does one
  // refused outright.
  return !authorized && challenge;
}

Result<std::vector<BlockObject>> Client::blocks(const Ctx& ctx) {
  BusError e;
  auto reply = call(ctx, "/org/freedesktop/UDisks2", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr,
                    false, e);
  if (!reply) return base::fail(errorFor(e, "asking udisks2 for the disks", false, ""));
  VariantPtr hold{*reply};
  return parseManagedObjects(*reply);
}

}  // namespace stick::udisks

namespace stick::udisks {

// Returns the text of what stands in the way, or nothing when preparing can go ahead. Root needs
// no service, so the bus is not even contacted.
std::optional<std::string> preparingNeeds(bool root) {
  if (root) return std::nullopt;
  auto client = Client::connect();
  if (!client) return client.error().text();
  // Running now, or started by the bus on the first call.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    BusError e;
    GVariant* args = std::string_view(method) == "NameHasOwner" ? g_variant_new("(s)", kService) : nullptr;
    // There is no run to cancel here; the call is bounded only by its own timeout of ten minutes.
    auto reply = (*client)->call(nullptr, "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args, false, e,
                                 nullptr, "org.freedesktop.DBus");
    if (!reply) return errorFor(e, "asking the system bus for udisks2", false, "").text();
    VariantPtr hold{*reply};
    if (g_variant_is_of_type(*reply, G_VARIANT_TYPE("(b)"))) {
      gboolean owned = FALSE;
      g_variant_get(*reply, "(b)", &owned);
      if (owned) return std::nullopt;
    } else if (g_variant_is_of_type(*reply, G_VARIANT_TYPE("(as)"))) {
      const gchar** names = nullptr;
      // This format allocates the array but borrows the strings from the reply, so only the array
      // is freed, and the names are compared while `hold` still keeps the reply.
      g_variant_get(*reply, "(^a&s)", &names);
      bool found = false;
      for (const gchar** n = names; n && *n; ++n) found = found || std::string_view(*n) == kService;
      g_free(names);
      if (found) return std::nullopt;
    }
  }
  return fmt::format(kNoService, kServiceNotRunning);
}

// Takes over after a step that failed only because udisks2 tired of waiting: looks at its objects
// again and again until `look` finds the result, and returns that object's path. With `p` given, a
// partition that appears without its file system may be formatted once more; with null there is no
// such second try.
Result<std::string> awaitShown(Client& client, const Ctx& ctx, const BusError& first, const std::string& doing,
                               const std::string& device, const NewPartition* p, const LookFn& look,
                               const std::function<void(const std::string&)>& note, const Patience& patience) {
  note(fmt::format("udisks2 stopped waiting for udev while {} ({}); waiting for it to show the result", doing,
                   first.message));
  bool formattedAgain = false;
  BusError e;
  for (int looks = 0;; ++looks) {
    auto blocks = client.blocks(ctx);
    // A failed query ends the wait at once, the end of the run included.
    if (!blocks) return base::fail(blocks.error());
    const StepSeen seen = look(*blocks);
    if (seen.shown == Shown::Done) {
      note(fmt::format("udisks2 shows it now ({})", seen.path));
      return seen.path;
    }
    // Only a partition without its file system is worth a rescan. With rescanAt 5 and within 20 it
    // happens on looks 5 and 10, and look 20 is the last. A refused rescan is ignored, since the
    // next look decides anyway.
    if (seen.shown == Shown::NoFileSystem && (looks == patience.rescanAt || looks == 2 * patience.rescanAt)) {
      if (auto r = client.call(ctx, seen.path, kBlockIface, "Rescan", g_variant_new("(@a{sv})", options()), false, e)) {
        g_variant_unref(*r);
      } else if (e.ended) {
        return base::fail(errorFor(e, doing, true, device));
      }
    }
    if (looks >= patience.within) {
      // Gives up with the error of the original step, not that of a later rescan. `formattedAgain`
      // limits the second try to one, without which a stick that fails each time would keep the
      // loop going.
      if (!p || seen.shown != Shown::NoFileSystem || formattedAgain) return base::fail(errorFor(first, doing, true, device));
      formattedAgain = true;
      // Starts the patience afresh for the new file system; the loop's increment makes the next
      // look number 1, so rescans come round again too.
      looks = 0;
      note(fmt::format("formatting {} again", p->label));
      auto r = client.call(ctx, seen.path, kBlockIface, "Format",
                           g_variant_new("(s@a{sv})", p->fsType.c_str(), formatOptions(*p)), true, e);
      if (r) {
        g_variant_unref(*r);
      } else if (!waitedInVain(e)) {
        return base::fail(errorFor(e, doing, true, device));
      }
      continue;
    }
    if (ctx) {
      // Sleeping through the run lets its end cut the pause short and be returned as the error.
      if (auto err = ctx->sleepFor(patience.tick)) return base::fail(*err);
    } else {
      std::this_thread::sleep_for(patience.tick);
    }
  }
}

}  // namespace stick::udisks
