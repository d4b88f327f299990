// Stand-in for the preparation pipeline until it lands: the JSON of its
// records, and a Prepare that refuses.
#include "stick/prepare.h"

#include <nlohmann/json.hpp>

namespace stick {

nlohmann::ordered_json progressToJson(const Progress& p) {
  return {{"step", p.Step}, {"fraction", p.Fraction}, {"overall", p.Overall}, {"detail", p.Detail}};
}

nlohmann::ordered_json prepareResultToJson(const PrepareResult& r) {
  return {{"ejected", r.Ejected}, {"ejectError", r.EjectError}};
}

Result<PrepareResult> Prepare(const Options&) {
  return base::fail("the preparation is not available in this build");
}

}  // namespace stick
