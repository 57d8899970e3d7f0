#include "runtime/privacy_capability_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brennvale {
namespace {

struct Step {
  std::function<bool(PrivacyCapabilityRegistry&)> run;
  bool result;      // what the step answers (whether to turn on for the connection)
  bool all_supported;
};

struct Row {
  const char* name;
  std::vector<Step> steps;
};

auto Register(const std::string& id, bool on) {
  return [=](PrivacyCapabilityRegistry& r) { return r.RegisterController(id, on); };
}
auto Support(const std::string& id, bool supported) {
  return [=](PrivacyCapabilityRegistry& r) { return r.SetSupport(id, supported); };
}
auto Early(const std::string& id, bool supported) {
  return [=](PrivacyCapabilityRegistry& r) {
    r.SetEarly(id, supported);
    return false;
  };
}
auto Remove(const std::string& id) {
  return [=](PrivacyCapabilityRegistry& r) {
    r.Remove(id);
    return false;
  };
}

TEST(PrivacyCapabilityRegistryTest, DecidesTheAutomaticPrivacyScreenOfANewConnection) {
  const Row rows[] = {
      {"the first controller's report turns it on",
       {{Register("c1", true), false, false}, {Support("c1", true), true, true}}},
      {"the setting off: never on", {{Register("c1", false), false, false}, {Support("c1", true), false, true}}},
      {"a controller without support", {{Register("c1", true), false, false}, {Support("c1", false), false, false}}},
      {"only the awaited controller's report decides",
       {{Register("c1", true), false, false},
        {Register("c2", true), false, false},
        {Support("c2", true), false, false},
        {Support("c1", true), true, true}}},
      {"a second controller without support makes not all supported",
       {{Register("c1", true), false, false},
        {Support("c1", true), true, true},
        {Register("c2", true), false, false},
        {Support("c2", false), false, false},
        {Remove("c2"), false, true}}},
      {"a browser never counts as supporting",
       {{Register("web-1", true), false, false}, {Support("web-1", true), false, false}}},
      {"a report before connecting is applied on connecting",
       {{Early("c1", true), false, false}, {Register("c1", true), true, true}}},
      {"a report of an unknown controller changes nothing", {{Support("c9", true), false, false}}},
      {"a removed controller leaves nothing", {{Register("c1", true), false, false}, {Remove("c1"), false, false},
                                               {Support("c1", true), false, false}}},
  };
  for (const Row& row : rows) {
    PrivacyCapabilityRegistry registry;
    for (size_t i = 0; i < row.steps.size(); ++i) {
      EXPECT_EQ(row.steps[i].run(registry), row.steps[i].result) << row.name << ", step " << i;
      EXPECT_EQ(registry.AllSupported(), row.steps[i].all_supported) << row.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace brennvale
