#include "stick/prepare.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "stick/bootcode.h"
#include "stick/drives.h"
#include "stick/iso.h"

namespace stick {

nlohmann::ordered_json progressToJson(const Progress& p) {
  return {{"step", p.Step}, {"fraction", p.Fraction}, {"overall", p.Overall}, {"detail", p.Detail}};
}

nlohmann::ordered_json prepareResultToJson(const PrepareResult& r) {
  return {{"ejected", r.Ejected}, {"ejectError", r.EjectError}};
}

double overallFraction(int step, double fraction) {
  double overall = 0;
  for (int i = 0; i < step && i < static_cast<int>(stepWeights.size()); ++i) overall += stepWeights[i];
  if (fraction > 0 && step >= 0 && step < static_cast<int>(stepWeights.size())) {
    overall += stepWeights[step] * fraction;
  }
  return overall;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ns - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (const auto frac = hms.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

namespace {

// A JSON string; bytes that are not UTF-8 become U+FFFD rather than failing.
std::string jsonString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string markerText(const Marker& m) {
  return "{\n  \"version\": " + jsonString(m.Version) + ",\n  \"prepared\": " + jsonString(rfc3339(m.Prepared)) +
         ",\n  \"tool\": " + jsonString(m.Tool) + "\n}\n";
}

Result<std::vector<std::uint8_t>> readBootCode(ISO& iso) {
  auto entry = iso.fs().stat(kBIOSBootPath);
  if (!entry) return base::fail(std::move(entry.error()));
  auto reader = iso.fs().openFile(kBIOSBootPath);
  if (!reader) return base::fail(std::move(reader.error()));
  const auto tooLarge = [&] {
    return base::fail(fmt::format("{} in the ISO is {} bytes, more than the {} bytes allowed", kBIOSBootPath,
                                  entry->size, kMaxBootCodeBytes));
  };
  // What fits before the first partition is held; past it only zero
  // sectors may follow, which the writer leaves out anyway. (A length that
  // is not a whole number of sectors stays so, for the writer to refuse.)
  std::vector<std::uint8_t> blob(static_cast<std::size_t>(std::min<std::int64_t>(entry->size, kMaxBootCodeBytes)));
  std::size_t got = 0;
  while (got < blob.size()) {
    auto n = (*reader)->read(std::span(blob).subspan(got));
    if (!n) return base::fail(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  blob.resize(got);
  std::vector<std::uint8_t> rest(std::size_t{64} << 10);
  std::int64_t beyond = 0;
  for (;;) {
    auto n = (*reader)->read(rest);
    if (!n) return base::fail(std::move(n.error()));
    if (*n == 0) break;
    if (std::any_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n), [](std::uint8_t b) { return b != 0; })) {
      return tooLarge();
    }
    beyond += static_cast<std::int64_t>(*n);
  }
  blob.resize(blob.size() + static_cast<std::size_t>(beyond % 512));
  return blob;
}

namespace {

// The image's boot-code blob, or nothing when it has none.
Result<std::optional<std::vector<std::uint8_t>>> readBlob(ISO& iso, const Logf& logf) {
  if (!iso.HasBIOSBoot()) {
    logf("This ISO has no %s; the stick will boot on UEFI computers only.", kBIOSBootPath);
    return std::nullopt;
  }
  auto blob = readBootCode(iso);
  if (!blob) return base::fail(base::wrap("reading the BIOS boot code from the ISO", std::move(blob.error())));
  return std::optional(std::move(*blob));
}

Result<void> writeMarker(const std::string& root, const std::string& version, const NowFn& now) {
  const Marker m{version, now ? now() : std::chrono::system_clock::now(), kToolVersion};
  const std::string text = markerText(m);
  auto f = base::File::open(destinationPath(root, kMarkerFile), base::File::Mode::Create, 0644);
  if (!f) return base::fail(std::move(f.error()));
  if (auto r = f->write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !r) return r;
  return f->close();
}

}  // namespace

Result<void> prepare(const Ctx& ctx, PrepareResult& result, const Options& opts, const NowFn& now) {
  const Logf logf(opts.OnLog);
  const auto report = [&](int step, const std::string& detail, double fraction) {
    if (opts.OnProgress) opts.OnProgress(step, detail, fraction, overallFraction(step, fraction));
  };
  const auto fileProgress = [&](int step) -> FileProgressFn {
    if (!opts.OnProgress) return {};
    return [&report, step](std::int64_t done, std::int64_t total, const std::string& path) {
      // An image of empty files has nothing to measure: its share is done.
      report(step, path, total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0);
    };
  };

  // 1-2: the image and its boot code. The image is closed on every way out.
  auto iso = OpenISO(opts.ISOPath);
  if (!iso) return base::fail(std::move(iso.error()));
  struct Closer {
    ISO& iso;
    ~Closer() { (void)iso.Close(); }
  } closer{*iso};
  auto blob = readBlob(*iso, logf);
  if (!blob) return base::fail(std::move(blob.error()));

  // 3-4: the drive, found again and judged. Nothing is written before this.
  report(0, "Checking the drive", -1);
  auto found = lookupDrive(opts.Drive.ID);
  if (!found) return base::fail(std::move(found.error()));
  if (auto same = sameDrive(opts.Drive, *found); !same) return same;
  Drive& drive = *found;
  judge(drive);
  if (!drive.Eligible) return base::fail(drive.Reason);

  // 5: the stick's two partitions.
  Backend& b = backend();
  // Once the stick is partitioned or located, a failure gives it back
  // before the error is returned.
  struct LetGo {
    Backend& b;
    const Ctx& ctx;
    bool armed = false;
    ~LetGo() {
      if (armed) b.letGo(ctx);
    }
  } letGo{b, ctx};
  // A stick pulled out mid-run fails whatever was going on with an I/O
  // error; say first that it was removed, then that error.
  const auto failed = [&](std::string_view doing, Error err) -> std::unexpected<Error> {
    if (!isCancelled(err) && b.removed(drive)) {
      std::string text = fmt::format("the stick was removed while {}: {}", doing, err.text());
      return base::fail(Error(std::move(text), std::move(err)));
    }
    return base::fail(std::move(err));
  };
  Result<mounts> m = base::fail("no mode");
  const auto largest = std::max_element(iso->Files.begin(), iso->Files.end(),
                                        [](const ISOFile& a, const ISOFile& b) { return a.Size < b.Size; });
  const auto checkLargest = [&]() -> Result<void> {
    if (largest == iso->Files.end()) return base::ok();
    return b.checkLargestFile(largest->Path, largest->Size);
  };
  if (opts.Mode == kModeFresh) {
    if (auto r = checkLargest(); !r) return r;
    report(0, "Erasing and partitioning " + drive.Name, -1);
    logf("Erasing %s (%s, %s) and creating %s + %s", drive.Name, HumanSize(drive.Size), drive.Device, kBootLabel,
         kDataLabel);
    m = b.partition(ctx, logf, drive);
    if (!m) return failed("it was being partitioned", std::move(m.error()));
    letGo.armed = true;
  } else if (opts.Mode == kModeUpdate) {
    if (!drive.WrenStick) return base::fail("this drive is not a Wren stick; choose \"Erase\" instead");
    if (auto r = checkLargest(); !r) return r;
    report(0, "Finding the Wren partitions", -1);
    m = b.locate(ctx, logf, drive);
    if (!m) return failed("its partitions were being found", std::move(m.error()));
    letGo.armed = true;
    logf("Removing the old installer from %s (%s is kept)", m->Boot, kDataLabel);
    if (auto r = ClearDir(m->Boot); !r) return failed("the old installer was being removed", std::move(r.error()));
  } else {
    return base::fail(Logf::formatLine("unknown mode %q", {{opts.Mode}}));
  }
  logf("Boot partition: %s, data partition: %s", m->Boot, m->Data);

  // 7-12: the copy, the marker, the data folders and the write-out.
  report(1, "", 0);
  auto sums = iso->CopyTo(ctx, m->Boot, fileProgress(1), b.closeBehind());
  if (!sums) return failed("the installer was being written", std::move(sums.error()));
  if (auto r = writeMarker(m->Boot, iso->Version(), now); !r) return failed("the installer was being written", std::move(r.error()));
  for (const char* folder : kDataFolders) {
    if (auto r = base::makeDirs(destinationPath(m->Data, folder), 0755); !r) {
      std::string text = fmt::format("creating {} on {}: {}", folder, kDataLabel, r.error().text());
      return failed("the installer was being written", Error(std::move(text), std::move(r.error())));
    }
  }
  if (auto r = b.flush(ctx, *m); !r) return failed("the installer was being written out", std::move(r.error()));
  logf("Copied %d files (%s)", iso->Files.size(), HumanSize(iso->Total));

  // 13-15: every file read back past the cache.
  report(2, "", 0);
  if (auto r = VerifyCopy(ctx, m->Boot, iso->Files, *sums, iso->Total, fileProgress(2)); !r) {
    return failed("the installer was being verified", std::move(r.error()));
  }
  logf("All files verified");

  // 16-17: the legacy BIOS boot code, when the image has it.
  report(3, "Installing the boot code", -1);
  if (*blob) {
    if (auto r = b.writeBootCode(ctx, opts.OnLog, **blob, drive); !r) {
      return failed("the boot code was being written", std::move(r.error()));
    }
    logf("Legacy BIOS boot code installed");
  }

  // 18-20: the last write-out and the eject, whose failure is no error.
  report(4, "Writing out and ejecting", -1);
  letGo.armed = false;  // finish lets go of the stick itself
  if (auto r = b.finish(ctx, logf, drive, *m); !r) {
    result.EjectError = r.error().text();
    logf("Could not eject automatically: %v", r.error());
  } else {
    result.Ejected = true;
    logf("Ejected; safe to unplug");
  }
  report(4, "Done", 1);
  return base::ok();
}

Result<PrepareResult> Prepare(const Options& opts) {
  PrepareResult result;
  if (auto r = prepare(base::Context::background(), result, opts); !r) return base::fail(std::move(r.error()));
  return result;
}

}  // namespace stick
