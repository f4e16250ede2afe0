// The main window's placement is kept across runs; the overlay's never is.
// The window is made once as the program starts.

#include "harness.h"
#include "screen.h"
#include "window_manager.h"

#include <QProcess>
#include <QRegularExpression>

#include <map>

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

// The top-level windows of the display, as the X server reports them to a
// watcher on its root: each window's id, whether it was mapped, and whether it
// was destroyed.
struct RootWatch {
  struct Seen {
    bool mapped = false;
    bool destroyed = false;
  };
  QProcess xev;

  bool start() {
    xev.start("stdbuf", {"-oL", "xev", "-root", "-event", "substructure"});
    return xev.waitForStarted(5000);
  }
  std::map<unsigned long, Seen> windows() {
    xev.waitForReadyRead(200);
    text += QString::fromLocal8Bit(xev.readAllStandardOutput());
    std::map<unsigned long, Seen> out;
    // An event's own window is the last one its lines name.
    static const QRegularExpression block(R"((\w+Notify) event,[^\n]*\n([^\n]*))");
    static const QRegularExpression id(R"(window (0x[0-9a-f]+))");
    for (auto m = block.globalMatch(text); m.hasNext();) {
      const auto b = m.next();
      QRegularExpressionMatch last;
      for (auto w = id.globalMatch(b.captured(2)); w.hasNext();) last = w.next();
      if (!last.hasMatch()) continue;
      Seen& seen = out[last.captured(1).toULong(nullptr, 16)];
      if (b.captured(1) == "MapNotify") seen.mapped = true;
      if (b.captured(1) == "DestroyNotify") seen.destroyed = true;
    }
    return out;
  }
  ~RootWatch() {
    xev.kill();
    xev.waitForFinished(3000);
  }
  QString text;
};

// A window made again once shown flashes on screen and changes the id that
// the window manager, the taskbar and input tools hold: none of the program's
// windows that were shown is destroyed while it starts, whatever state it
// starts in.
TEST_F(WindowStateTest, TheMainWindowIsMadeOnceAsTheProgramStarts) {
  const nlohmann::json saved = {{"width", 1000}, {"height", 700}, {"x", 100}, {"y", 80}, {"visible", true},
                                {"decorated", false}, {"fullscreen", false}, {"flags", 63}};
  const std::vector<std::pair<std::string, std::optional<nlohmann::json>>> cases = {
      {"first start", std::nullopt},
      {"saved shown", saved},
      {"saved maximised", [&] { auto s = saved; s["maximized"] = true; return s; }()},
      {"saved hidden", [&] { auto s = saved; s["visible"] = false; return s; }()},
  };
  for (const auto& [name, state] : cases) {
    SCOPED_TRACE(name);
    Home home;
    if (state) {
      nlohmann::json main = *state;
      if (!main.contains("maximized")) main["maximized"] = false;
      ASSERT_TRUE(home.write(".window-state.json", QByteArray::fromStdString(nlohmann::json{{"main", main}}.dump())));
    }
    RootWatch watch;
    ASSERT_TRUE(watch.start());
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    ASSERT_TRUE(p.wait_for_visibility("visible"));
    std::optional<std::string> main_id;
    ASSERT_TRUE(wait_until([&] { return (main_id = window_id(p.pid())).has_value(); }, 10000));
    // The overlay window is made once main has painted: its page proves it was.
    ASSERT_TRUE(p.wait_for_page(kOverlayPage, 30000)) << p.diagnostics();
    // X gives each client ids from a block of its own: the program's are the ones in main's block.
    const unsigned long block = std::stoul(*main_id) >> 21;
    std::vector<std::string> remade;
    for (const auto& [window, seen] : watch.windows())
      if ((window >> 21) == block && seen.mapped && seen.destroyed) remade.push_back(std::to_string(window));
    EXPECT_TRUE(remade.empty()) << "shown, then destroyed: " << testing::PrintToString(remade) << "\n"
                                << watch.text.toStdString();
  }
}

// Under a window manager the state is the window manager's to grant: the
// program asks for it before the window is first mapped, as it is made.
TEST_F(UnderAWindowManager, TheSavedStateComesBackAsTheWindowIsMade) {
  struct Case {
    const char* name;
    bool maximized, fullscreen, visible;
    std::function<bool(const std::string&)> shows;
  };
  const std::vector<Case> cases = {
      {"maximised", true, false, true, maximised},
      {"full screen", false, true, true, full_screen},
      {"maximised, saved hidden", true, false, false, maximised},
      {"neither", false, false, true, neither_maximised_nor_full_screen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    const nlohmann::json state = {
        {"main",
         {{"width", 1000}, {"height", 700}, {"x", 100}, {"y", 80}, {"maximized", c.maximized},
          {"visible", c.visible}, {"decorated", false}, {"fullscreen", c.fullscreen}, {"flags", 63}}}};
    ASSERT_TRUE(home.write(".window-state.json", QByteArray::fromStdString(state.dump())));
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    ASSERT_TRUE(p.wait_for_visibility("visible"));
    EXPECT_TRUE(wm_state_becomes(p, c.shows));
    // The page fills what the window manager gave the window.
    const bool whole_screen = c.maximized || c.fullscreen;
    Reply size;
    EXPECT_TRUE(wait_until(
        [&] {
          std::optional<Rect> r = window_of(p.pid());
          size = p.eval("[window.innerWidth, window.innerHeight]");
          return r && size.ok && size.value == nlohmann::json::array({r->w, r->h}) &&
                 (whole_screen ? r->w == 1920 : r->w == 1000 && r->h == 700);
        },
        20000))
        << size.value.dump();
  }
}

// Maximised, quit, started again: maximised, and Qt knows it, so the next
// toggle gives back the size the window had before.
TEST_F(UnderAWindowManager, AWindowMaximisedAtQuitComesBackMaximised) {
  Home home;
  std::optional<Rect> normal;
  {
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    ASSERT_TRUE(p.wait_for_visibility("visible"));
    ASSERT_TRUE(wm_state_becomes(p, neither_maximised_nor_full_screen));
    normal = window_of(p.pid());
    ASSERT_TRUE(normal);
    ASSERT_TRUE(p.invoke("plugin:window|toggle_maximize", nlohmann::json::object()).ok);
    ASSERT_TRUE(wm_state_becomes(p, maximised));
    std::optional<std::string> id = window_id(p.pid());
    ASSERT_TRUE(id && xdotool({"windowfocus", "--sync", *id}) && xdotool({"key", "--clearmodifiers", "ctrl+q"}));
    ASSERT_EQ(p.wait_for_exit(30000), 0) << p.diagnostics();
  }
  const std::optional<QByteArray> text = home.read(".window-state.json");
  ASSERT_TRUE(text);
  const auto saved = nlohmann::json::parse(text->begin(), text->end(), nullptr, false);
  ASSERT_TRUE(saved.is_object() && saved.contains("main")) << text->toStdString();
  EXPECT_EQ(saved["main"].value("maximized", false), true) << text->toStdString();

  Program again(home);
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(again.wait_for_shell());
  ASSERT_TRUE(wm_state_becomes(again, maximised));
  ASSERT_TRUE(again.invoke("plugin:window|toggle_maximize", nlohmann::json::object()).ok);
  EXPECT_TRUE(wm_state_becomes(again, neither_maximised_nor_full_screen));
  std::optional<Rect> back;
  EXPECT_TRUE(wait_until([&] { back = window_of(again.pid()); return back && back->w == normal->w && back->h == normal->h; },
                         20000))
      << (back ? std::to_string(back->w) + "x" + std::to_string(back->h) : "no window") << " not "
      << normal->w << "x" << normal->h;
}

}  // namespace
}  // namespace e2e
