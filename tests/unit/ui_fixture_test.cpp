// The browser tests of the UI draw the apps from a copy of shell_info's rows; a copy that
// drifted from the registry would hide what the real colours and names do to the UI.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/commands.h"
#include "src/registry.h"

TEST(UiFixture, BrowserTestsUseTheRegistrysRows) {
  const std::string path = std::string(QEL_SOURCE_DIR) + "/ui/browser/lib/registry-apps.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  auto fixture = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(fixture.is_discarded()) << path << " is not JSON";

  auto rows = qel::commands::shell_info_json(qel::registry::build_registry(), "linux", "", false)["apps"];
  EXPECT_EQ(fixture, rows) << "write this to " << path << ":\n" << rows.dump(2);
}
