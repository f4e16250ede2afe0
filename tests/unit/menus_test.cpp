#include <gtest/gtest.h>

#include "framework/menu.h"
#include "src/menus.h"
#include "src/registry.h"

namespace {

using fw::MenuItem;

// One line per entry: "id|text|accelerator|enabled|checked", submenus as "[text" ... "]".
void flatten(const fw::Menu& menu, std::vector<std::string>& out) {
  for (const MenuItem& m : menu) {
    switch (m.kind) {
      case MenuItem::Kind::Separator:
        out.push_back("-");
        break;
      case MenuItem::Kind::Submenu:
        out.push_back("[" + m.text.toStdString() + (m.id.empty() ? "" : "#" + m.id));
        flatten(m.items, out);
        out.push_back("]");
        break;
      default:
        out.push_back(m.id + "|" + m.text.toStdString() + "|" + m.accelerator.toStdString() + "|" +
                      (m.enabled ? "on" : "off") + (m.kind == MenuItem::Kind::Check ? (m.checked ? "|x" : "|o") : ""));
    }
  }
}

std::vector<std::string> flat(const fw::Menu& menu) {
  std::vector<std::string> out;
  flatten(menu, out);
  return out;
}

std::vector<std::string> program_part(const fw::Menu& menu) {
  // The four default submenus come first; the program's part follows.
  return flat(fw::Menu(menu.begin() + 4, menu.end()));
}

TEST(AppMenu, ProgramPartInOrder) {
  auto rows = qel::registry::build_registry();
  fw::Menu menu = qel::menus::build_app_menu(rows);
  ASSERT_EQ(menu.size(), 8u);
  std::vector<std::string> titles;
  for (const auto& m : menu) titles.push_back(m.text.toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Window", "Help", "Apps", "Go", "Display", "Help"}));
  std::vector<std::string> expected = {
      "[Apps#apps",
      "open:alvik|QEL Alvik|CmdOrCtrl+1|on",
      "open:belvi|Belvi|CmdOrCtrl+2|on",
      "open:corra|Corra|CmdOrCtrl+3|on",
      "open:dessa|Dessa|CmdOrCtrl+4|on",
      "-",
      "next-app|Next App|Ctrl+Tab|on",
      "prev-app|Previous App|Ctrl+Shift+Tab|on",
      "-",
      "palette|Search QEL\u2026|CmdOrCtrl+K|on",
      "]",
      "[Go",
      "back|Back|CmdOrCtrl+[|on",
      "forward|Forward|CmdOrCtrl+]|on",
      "reload|Reload|CmdOrCtrl+R|on",
      "-",
      "print|Print\u2026|CmdOrCtrl+P|on",
      "browser|Open in Browser|CmdOrCtrl+Shift+O|on",
      "copy-link|Copy Page Link|CmdOrCtrl+Shift+C|on",
      "]",
      "[Display",
      "focus|Focus Mode|CmdOrCtrl+Shift+F|on",
      "notices|Notifications|CmdOrCtrl+Shift+N|on",
      "theme|Switch Light / Dark|CmdOrCtrl+Shift+L|on",
      "settings|Settings|CmdOrCtrl+Comma|on",
      "-",
      "zoom-in|Zoom In|CmdOrCtrl+Equal|on",
      "zoom-out|Zoom Out|CmdOrCtrl+Minus|on",
      "zoom-reset|Actual Size|CmdOrCtrl+Digit0|on",
      "]",
      "[Help",
      "shortcuts|Keyboard Shortcuts|CmdOrCtrl+Slash|on",
      "]",
  };
  EXPECT_EQ(program_part(menu), expected);
  // No item of the default part carries one of the program's ids.
  for (const std::string& line : flat(fw::Menu(menu.begin(), menu.begin() + 4))) {
    if (line.size() > 1 && line[0] != '[' && line != "]") {
      EXPECT_EQ(line[0], '|') << line;
    }
  }
}

TEST(AppMenu, AcceleratorsParse) {
  struct Case {
    const char* text;
    std::vector<const char*> keys;  // portable text of each sequence
  } cases[] = {
      {"CmdOrCtrl+1", {"Ctrl+1"}},
      {"CmdOrCtrl+K", {"Ctrl+K"}},
      {"CmdOrCtrl+[", {"Ctrl+["}},
      {"CmdOrCtrl+Equal", {"Ctrl+="}},
      {"CmdOrCtrl+Minus", {"Ctrl+-"}},
      {"CmdOrCtrl+Digit0", {"Ctrl+0"}},
      {"CmdOrCtrl+Slash", {"Ctrl+/"}},
      {"CmdOrCtrl+Comma", {"Ctrl+,"}},
      {"CmdOrCtrl+Shift+O", {"Ctrl+Shift+O"}},
      {"Ctrl+Tab", {"Ctrl+Tab"}},
      // X delivers Shift+Tab as Backtab.
      {"Ctrl+Shift+Tab", {"Ctrl+Shift+Tab", "Ctrl+Shift+Backtab"}},
      {"", {}},
      {"CmdOrCtrl+", {}},
      {"Hyper+K", {}},
      {"CmdOrCtrl+NoSuchKey", {}},
  };
  for (const auto& c : cases) {
    QList<QKeySequence> got = fw::parse_accelerator(c.text);
    std::vector<std::string> names;
    for (const auto& k : got) names.push_back(k.toString(QKeySequence::PortableText).toStdString());
    std::vector<std::string> want(c.keys.begin(), c.keys.end());
    EXPECT_EQ(names, want) << c.text;
  }
}

TEST(TrayMenu, AppsThenNoticesShowQuit) {
  auto rows = qel::registry::build_registry();
  EXPECT_EQ(flat(qel::menus::tray_menu(rows)),
            (std::vector<std::string>{"open:alvik|QEL Alvik||on", "open:belvi|Belvi||on", "open:corra|Corra||on",
                                      "open:dessa|Dessa||on", "-", "notices|Notifications||on", "show|Show QEL||on",
                                      "quit|Quit QEL||on"}));
}

TEST(PopupMenus, KindsKeysAndStates) {
  using qel::menus::popup_menu_content;
  const std::vector<std::string> theme_none = {"theme:alvik|Follow My QEL Account||on|o", "-", "theme:light|Light||on|o",
                                               "theme:dark|Dark||on|o", "theme:system|Match This Computer||on|o"};
  EXPECT_EQ(flat(popup_menu_content("theme", std::nullopt, true, false)), theme_none);
  EXPECT_EQ(flat(popup_menu_content("theme", "Alvik", true, false)), theme_none);  // case matters
  auto alvik = flat(popup_menu_content("theme", "alvik", false, false));
  EXPECT_EQ(alvik[0], "theme:alvik|Follow My QEL Account||on|x");
  EXPECT_EQ(alvik[3], "theme:dark|Dark||on|o");

  EXPECT_EQ(flat(popup_menu_content("tab", "nosuch", true, true)),
            (std::vector<std::string>{"open:nosuch|Open||on", "reload:nosuch|Reload||on", "home:nosuch|Go to Start Page||on",
                                      "browser:nosuch|Open in Browser||on", "-", "mute:nosuch|Mute Notifications||on|x"}));

  const std::vector<std::string> more_idle = {
      "print|Print\u2026|CmdOrCtrl+P|off",     "browser|Open in Browser|CmdOrCtrl+Shift+O|off",
      "downloads|Show Downloads||on",          "-",
      "zoom-in|Zoom In|CmdOrCtrl+Equal|off",   "zoom-out|Zoom Out|CmdOrCtrl+Minus|off",
      "zoom-reset|Actual Size|CmdOrCtrl+Digit0|off", "-",
      "focus|Focus Mode|CmdOrCtrl+Shift+F|off", "settings|Settings|CmdOrCtrl+Comma|on"};
  // A tab menu without a key, an empty kind and any unknown kind are the More menu.
  for (const char* kind : {"more", "", "tab", "nonsense"})
    EXPECT_EQ(flat(popup_menu_content(kind, std::nullopt, false, false)), more_idle) << kind;
  // Where no tray icon can offer it, the More menu ends with Quit.
  auto more_quit = flat(popup_menu_content("more", std::nullopt, false, false, true));
  ASSERT_EQ(more_quit.size(), more_idle.size() + 2);
  EXPECT_TRUE(std::equal(more_idle.begin(), more_idle.end(), more_quit.begin()));
  EXPECT_EQ(more_quit[10], "-");
  EXPECT_EQ(more_quit[11], "quit|Quit QEL|CmdOrCtrl+Q|on");
  auto more_active = flat(popup_menu_content("more", std::nullopt, true, false));
  for (const auto& line : more_active) EXPECT_EQ(line.find("|off"), std::string::npos) << line;
}

TEST(ActiveApp, CycleWrapsBothWays) {
  using qel::menus::cycle_index;
  struct Case {
    int current, step, n, want;
  } cases[] = {{0, 1, 4, 1}, {0, -1, 4, 3}, {3, 1, 4, 0}, {2, -1, 4, 1}, {0, 1, 1, 0}, {0, -1, 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(cycle_index(c.current, c.step, c.n), c.want) << c.current << c.step;
}

TEST(ActiveApp, ZoomStepsAccumulateAndStopAtTheBounds) {
  using qel::menus::next_zoom;
  double z = 1.0;
  for (int i = 0; i < 3; ++i) z = next_zoom(z, 1);
  EXPECT_EQ(z, 1.3000000000000003);
  for (int i = 3; i < 10; ++i) z = next_zoom(z, 1);
  EXPECT_EQ(z, 2.0);
  EXPECT_EQ(next_zoom(z, 1), 2.0);
  z = 1.0;
  for (int i = 0; i < 5; ++i) z = next_zoom(z, -1);
  EXPECT_EQ(z, 0.5000000000000001);
  EXPECT_EQ(next_zoom(z, -1), 0.5);
  EXPECT_EQ(next_zoom(0.5, -1), 0.5);
  EXPECT_EQ(next_zoom(1.7, 0), 1.0);
}

}  // namespace
