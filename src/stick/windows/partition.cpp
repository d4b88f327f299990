// Partitioning with diskpart and finding the stick's partitions again with
// PowerShell. The script texts are fixed; only numbers and the two labels
// are filled in, never a name or a path.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "stick/powershell.h"
#include "stick/windows/backend.h"
#include "stick/windows/script_file.h"

namespace stick {

namespace {

// Disk number, boot partition size (diskpart's MB), boot label, data label.
// align=1024 (KB) starts both partitions on a 1 MiB boundary; noerr lets
// diskpart go on when the disk has no read-only attribute to clear or is
// online already.
constexpr std::string_view kDiskpartFormat =
    "select disk %d\n"
    "attributes disk clear readonly noerr\n"
    "online disk noerr\n"
    "clean\n"
    "create partition primary size=%d align=1024 id=0c\n"
    "format fs=fat32 quick label=%s\n"
    "active\n"
    "assign\n"
    "create partition primary align=1024 id=07\n"
    "format fs=exfat quick label=%s\n"
    "assign\n"
    "exit\n";

constexpr std::int64_t kBootSizeMB = 4096;

// Disk number, boot label, data label. Up to 40 passes 500 ms apart until
// both partitions are mounted with letters; the last partition that matches
// a label wins.
constexpr std::string_view kWrenLettersFormat = R"PS(
$n = %d
for ($i = 0; $i -lt 40; $i++) {
  $boot = $null; $data = $null
  foreach ($p in @(Get-Partition -DiskNumber $n)) {
    $v = $p | Get-Volume -ErrorAction SilentlyContinue
    if (-not $v) { continue }
    if ($v.FileSystemLabel -eq '%s' -and $v.FileSystem -eq 'FAT32') { $boot = $p }
    elseif ($v.FileSystemLabel -eq '%s') { $data = $p }
  }
  if ($boot -and $data) {
    foreach ($p in @($boot, $data)) {
      if ([int][char]$p.DriveLetter -eq 0) {
        Add-PartitionAccessPath -DiskNumber $n -PartitionNumber $p.PartitionNumber -AssignDriveLetter
      }
    }
    $boot = Get-Partition -DiskNumber $n -PartitionNumber $boot.PartitionNumber
    $data = Get-Partition -DiskNumber $n -PartitionNumber $data.PartitionNumber
    if ([int][char]$boot.DriveLetter -ne 0 -and [int][char]$data.DriveLetter -ne 0) {
      ConvertTo-Json -Compress @{ boot = "$($boot.DriveLetter):\"; data = "$($data.DriveLetter):\"; offset = [int64]$boot.Offset; number = [int]$boot.PartitionNumber }
      exit 0
    }
  }
  Start-Sleep -Milliseconds 500
}
throw 'The WRENBOOT and WREN partitions did not get drive letters'
)PS";

// Where the legacy BIOS boot code needs the boot partition.
constexpr std::int64_t kBootNumber = 1;
constexpr std::int64_t kBootOffset = 1048576;

Logf::Arg number(std::int64_t n) { return {std::to_string(n), true}; }
Logf::Arg text(std::string_view s) { return {std::string(s), false}; }

}  // namespace

std::string diskpartScript(std::int64_t n) {
  const std::string lf =
      Logf::formatLine(kDiskpartFormat, {number(n), number(kBootSizeMB), text(kBootLabel), text(kDataLabel)});
  std::string crlf;
  crlf.reserve(lf.size() + 16);
  for (const char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

std::string wrenLettersScript(std::int64_t n) {
  return Logf::formatLine(kWrenLettersFormat, {number(n), text(kBootLabel), text(kDataLabel)});
}

Result<lettersReply> readLettersReply(std::string_view output) {
  const auto j = nlohmann::json::parse(base::trimSpace(output), nullptr, false);
  if (j.is_discarded()) return base::fail("the reply is not JSON");
  if (!j.is_object()) return base::fail("the reply is not a JSON object");
  lettersReply r;
  const auto readText = [](const nlohmann::json& v, std::string& to, std::string_view name) -> Result<void> {
    if (v.is_null()) return base::ok();
    if (!v.is_string()) return base::fail("member " + std::string(name) + " is not a text");
    to = v.get<std::string>();
    return base::ok();
  };
  const auto readInt = [](const nlohmann::json& v, std::int64_t& to, std::string_view name) -> Result<void> {
    if (v.is_null()) return base::ok();
    if (!v.is_number_integer()) return base::fail("member " + std::string(name) + " is not a whole number");
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return base::fail("member " + std::string(name) + " is out of range");
    }
    to = v.get<std::int64_t>();
    return base::ok();
  };
  for (const auto& [key, value] : j.items()) {
    const std::string k = base::toLowerAscii(key);
    Result<void> done;
    if (k == "boot") {
      done = readText(value, r.Boot, "boot");
    } else if (k == "data") {
      done = readText(value, r.Data, "data");
    } else if (k == "offset") {
      done = readInt(value, r.Offset, "offset");
    } else if (k == "number") {
      done = readInt(value, r.Number, "number");
    }
    if (!done) return base::fail(std::move(done.error()));
  }
  // An empty root would send every later write to wherever the program
  // happens to run.
  if (r.Boot.empty() || r.Data.empty()) return base::fail("the reply lacks the boot or the data partition's root");
  return r;
}

Result<mounts> checkLayout(const lettersReply& reply) {
  if (reply.Number != kBootNumber || reply.Offset != kBootOffset) {
    return base::fail(Logf::formatLine("unexpected layout: %s is partition %d at offset %d",
                                       {text(kBootLabel), number(reply.Number), number(reply.Offset)}));
  }
  return mounts{reply.Boot, reply.Data};
}

Result<mounts> wrenLetters(const Ctx& ctx, std::int64_t n) {
  auto out = powershell(ctx, wrenLettersScript(n));
  if (!out) return base::fail(std::move(out.error()));
  auto reply = readLettersReply(*out);
  if (!reply) return base::fail(base::wrap("finding the stick's partitions", std::move(reply.error())));
  return checkLayout(*reply);
}

Result<mounts> WindowsBackend::partition(const Ctx& ctx, const Logf& logf, const Drive& drive) {
  auto n = diskNumber(drive);
  if (!n) return base::fail(std::move(n.error()));
  const std::string script = diskpartScript(*n);

  // diskpart reads the script by name, elevated: it stays held, so that no
  // other process can change it, until the file is removed on the way out.
  auto file = ScriptFile::create("wren-diskpart-*.txt", script);
  if (!file) return base::fail(std::move(file.error()));

  base::ProcessAttrs attrs = hidden();
  attrs.mergeOutput = true;
  const auto outcome = base::runProcess(ctx, "diskpart.exe", {"/s", file->path()}, attrs);
  if (!outcome.ok()) {
    Error e(Logf::formatLine("diskpart could not prepare disk %d: %s", {number(*n), text(lastLines(outcome.out, 4))}));
    // A cancelled run stays recognisable as one.
    if (auto why = ctx->err()) e = Error(e.text(), *why);
    return base::fail(std::move(e));
  }
  logf("diskpart: %s", lastLines(outcome.out, 1));
  return wrenLetters(ctx, *n);
}

Result<mounts> WindowsBackend::locate(const Ctx& ctx, const Logf&, const Drive& drive) {
  auto n = diskNumber(drive);
  if (!n) return base::fail(std::move(n.error()));
  return wrenLetters(ctx, *n);
}

}  // namespace stick
