#include "app/bridge.h"

#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace app {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Texts from disks, images and the system need not be valid UTF-8; they must
// not stop the reply, and the page gets results and error texts alike as
// strings: what is not valid UTF-8 becomes U+FFFD.
Reply failure(const std::string& text) { return {false, base::utf16ToUtf8(base::utf8ToUtf16(text))}; }
Reply success(const ordered_json& v) { return {true, v.dump(-1, ' ', false, ordered_json::error_handler_t::replace)}; }

template <class T>
Reply fromResult(const Result<T>& r, ordered_json (*toJson)(const T&)) {
  if (!r) return failure(r.error().text());
  return success(toJson(*r));
}

// Argument readers. A null stands for an empty value, as a missing key
// does inside an object.
Result<std::string> textArg(const json& v, std::size_t i) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return base::fail(fmt::format("argument {} must be a string", i + 1));
  return v.get<std::string>();
}

Result<bool> boolArg(const json& v, std::size_t i) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return base::fail(fmt::format("argument {} must be true or false", i + 1));
  return v.get<bool>();
}

Result<stick::Drive> driveArg(const json& v, std::size_t i) {
  if (v.is_null()) return stick::Drive{};
  if (!v.is_object()) return base::fail(fmt::format("argument {} must be a drive object", i + 1));
  auto d = stick::driveFromJson(v);
  if (!d) return base::fail(fmt::format("argument {}: {}", i + 1, d.error().text()));
  return *d;
}

ordered_json releaseJson(const stick::Release& r) {
  ordered_json j;
  stick::to_json(j, r);
  return j;
}

ordered_json releasesJson(const std::vector<stick::Release>& rs) {
  ordered_json a = ordered_json::array();
  for (const auto& r : rs) a.push_back(releaseJson(r));
  return a;
}

ordered_json drivesJson(const std::vector<stick::Drive>& ds) {
  ordered_json a = ordered_json::array();
  for (const auto& d : ds) a.push_back(stick::driveToJson(d));
  return a;
}

ordered_json optionalISOJson(const std::optional<ISOInfo>& i) { return i ? isoInfoToJson(*i) : ordered_json(nullptr); }
ordered_json boolJson(const bool& b) { return b; }

struct Method {
  const char* name;
  std::size_t arity;
};

constexpr Method kMethods[] = {
    {"Info", 0},     {"Steps", 0},     {"OpenGuide", 0}, {"Cancel", 0},       {"Release", 0},  {"Releases", 0},
    {"Download", 1}, {"ChooseISO", 0}, {"Drives", 1},    {"ConfirmErase", 1}, {"Prepare", 2},
    // How a page loaded again finds the running preparation (App::Running).
    {"Running", 0},
    // What stands in the way of preparing a stick, shown above the drives.
    {"PrepareProblem", 0},
};

}  // namespace

Reply dispatch(App& app, std::string_view method, std::string_view argsJson) {
  const Method* m = nullptr;
  for (const auto& k : kMethods) {
    if (method == k.name) m = &k;
  }
  if (!m) return failure(fmt::format("unknown method {}", base::quote(method)));

  json args = json::parse(argsJson.empty() ? std::string_view("[]") : argsJson, nullptr, false);
  if (args.is_discarded() || !args.is_array()) {
    return failure(fmt::format("the arguments of {} are not a JSON array", m->name));
  }
  if (args.size() != m->arity) {
    return failure(fmt::format("{} takes {} argument{}, not {}", m->name, m->arity, m->arity == 1 ? "" : "s",
                               args.size()));
  }

  if (method == "Info") return success(infoToJson(app.Info()));
  if (method == "Running") return success(app.Running());
  if (method == "PrepareProblem") {
    const auto why = app.PrepareProblem();
    return success(why ? ordered_json(*why) : ordered_json(nullptr));
  }
  if (method == "Steps") return success(ordered_json(app.Steps()));
  if (method == "OpenGuide") {
    // The page shows why the guide did not open.
    if (auto r = app.OpenGuide(); !r) return failure(r.error().text());
    return success(nullptr);
  }
  if (method == "Cancel") {
    app.Cancel();
    return success(nullptr);
  }
  if (method == "Release") return fromResult(app.Release(), releaseJson);
  if (method == "Releases") return fromResult(app.Releases(), releasesJson);
  if (method == "Download") {
    auto v = textArg(args[0], 0);
    if (!v) return failure(v.error().text());
    return fromResult(app.Download(*v), isoInfoToJson);
  }
  if (method == "ChooseISO") return fromResult(app.ChooseISO(), optionalISOJson);
  if (method == "Drives") {
    auto all = boolArg(args[0], 0);
    if (!all) return failure(all.error().text());
    return fromResult(app.Drives(*all), drivesJson);
  }
  if (method == "ConfirmErase") {
    auto d = driveArg(args[0], 0);
    if (!d) return failure(d.error().text());
    return fromResult(app.ConfirmErase(*d), boolJson);
  }
  // Prepare
  auto d = driveArg(args[0], 0);
  if (!d) return failure(d.error().text());
  auto mode = textArg(args[1], 1);
  if (!mode) return failure(mode.error().text());
  return fromResult(app.Prepare(*d, *mode), stick::prepareResultToJson);
}

void Bridge::call(std::string method, std::string argsJson, std::function<void(Reply)> done) const {
  std::thread([app = app_, method = std::move(method), args = std::move(argsJson), done = std::move(done)] {
    Reply r;
    try {
      r = dispatch(*app, method, args);
    } catch (const std::exception& e) {
      // A library's exception stops at this boundary; the program goes on.
      r = failure(fmt::format("{} failed: {}", method, e.what()));
    }
    if (done) done(std::move(r));
  }).detach();
}

}  // namespace app
