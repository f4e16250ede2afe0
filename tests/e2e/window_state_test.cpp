// The main window's placement is kept across runs; the overlay's never is.

#include "harness.h"

namespace e2e {
namespace {

class WindowStateTest : public ProgramTest {};

TEST_F(WindowStateTest, ExitSavesTheMainWindowOnly) {
  Home home;
  ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false})"));
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  const Reply size = p.eval("[window.innerWidth, window.innerHeight]");
  ASSERT_TRUE(size.ok) << size.error;
  ASSERT_TRUE(p.request_close().ok);
  ASSERT_EQ(p.wait_for_exit(20000), 0) << p.diagnostics();

  const std::optional<QByteArray> text = home.read(".window-state.json");
  ASSERT_TRUE(text.has_value());
  const auto saved = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << text->toStdString();
  EXPECT_FALSE(saved.contains("overlay")) << text->toStdString();
  ASSERT_TRUE(saved.contains("main")) << text->toStdString();
  EXPECT_EQ(saved["main"].value("width", 0), size.value[0]) << text->toStdString();
  EXPECT_EQ(saved["main"].value("height", 0), size.value[1]) << text->toStdString();
}

// A window hidden at exit (closed to the tray) comes back shown, at its size.
TEST_F(WindowStateTest, RestoresTheSizeAndShowsAWindowSavedHidden) {
  Home home;
  const nlohmann::json state = {
      {"main",
       {{"width", 1000}, {"height", 700}, {"x", 100}, {"y", 80}, {"maximized", false}, {"visible", false},
        {"decorated", false}, {"fullscreen", false}, {"flags", 63}}},
  };
  ASSERT_TRUE(home.write(".window-state.json", QByteArray::fromStdString(state.dump(2))));
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());

  Reply size;
  EXPECT_TRUE(wait_until([&] { return (size = p.eval("[window.innerWidth, window.innerHeight]")).ok &&
                                      size.value == nlohmann::json::array({1000, 700}); },
                         5000))
      << (size.ok ? size.value.dump() : size.error);
  EXPECT_TRUE(p.wait_for_visibility("visible"));
}

}  // namespace
}  // namespace e2e
