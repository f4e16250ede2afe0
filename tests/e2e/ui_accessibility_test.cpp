// The UI as the program's own engine exposes it to assistive technology: its
// accessibility tree is what a screen reader is given.

#include <map>

#include "harness.h"

namespace e2e {
namespace {

class UiAccessibility : public ProgramTest {};

// Chromium 102 makes any button with aria-haspopup a combobox; the title bar's
// menu buttons must stay buttons and tell their menu by their expanded state.
TEST_F(UiAccessibility, TheTitleBarMenuButtonsAreButtons) {
  Home home;
  Program program(home);
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(program.wait_for_shell());
  ASSERT_TRUE(wait_until(
      [&] {
        Reply r = program.eval("!!document.querySelector('.titlebar button[aria-label=\"More\"]')");
        return r.ok && r.value == true;
      },
      20000));
  ASSERT_TRUE(program.devtools("Accessibility.enable", nlohmann::json::object()).ok);
  Reply tree = program.devtools("Accessibility.getFullAXTree", nlohmann::json::object());
  ASSERT_TRUE(tree.ok) << tree.error;

  std::map<std::string, nlohmann::json> controls;
  for (const auto& node : tree.value.value("nodes", nlohmann::json::array())) {
    std::string name = node.value("name", nlohmann::json::object()).value("value", "");
    std::string role = node.value("role", nlohmann::json::object()).value("value", "");
    if ((name == "More" || name == "Appearance") && role != "StaticText") controls[name] = node;
  }
  for (const char* name : {"Appearance", "More"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(controls.count(name), 1u);
    const auto& node = controls[name];
    EXPECT_EQ(node["role"].value("value", ""), "button") << node.dump();
    bool collapsed = false;
    for (const auto& p : node.value("properties", nlohmann::json::array()))
      if (p.value("name", "") == "expanded") collapsed = p["value"].value("value", true) == false;
    EXPECT_TRUE(collapsed) << node.dump();
  }
}

}  // namespace
}  // namespace e2e
