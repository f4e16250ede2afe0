// The empty title bar under a real window manager, with real X input: a
// double click maximises and restores the window, a drag moves it.

#include "harness.h"
#include "screen.h"
#include "window_manager.h"

namespace e2e {
namespace {

class TitleBar : public UnderAWindowManager {
 protected:
  void SetUp() override {
    UnderAWindowManager::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    program = std::make_unique<Program>(home);
    ASSERT_TRUE(program->start());
    ASSERT_TRUE(program->wait_for_shell());
    ASSERT_TRUE(program->wait_for_visibility("visible"));
    ASSERT_TRUE(wm_state_becomes(*program, neither_maximised_nor_full_screen));
  }

  // A point on the screen inside the empty part of the title bar.
  std::optional<std::pair<int, int>> empty_bar() {
    std::optional<std::pair<int, int>> at;
    wait_until(
        [&] {
          const Reply r = program->eval(
              "(() => { const e = document.querySelector('.tb-flex'); if (!e) return null;"
              " const r = e.getBoundingClientRect(); return r.width > 20 && r.height > 4 ?"
              " [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null; })()");
          std::optional<Rect> window = window_of(program->pid());
          if (!r.ok || !r.value.is_array() || !window) return false;
          // The window has no frame: its page starts at its top-left corner.
          at = std::make_pair(window->x + r.value[0].get<int>(), window->y + r.value[1].get<int>());
          return true;
        },
        20000);
    return at;
  }

  static std::vector<std::string> at(const std::pair<int, int>& p) {
    // No --sync: it waits for a motion, which a pointer already there never makes.
    return {"mousemove", std::to_string(p.first), std::to_string(p.second)};
  }

  Home home;
  std::unique_ptr<Program> program;
};

TEST_F(TitleBar, ADoubleClickMaximisesAndAnotherRestores) {
  const std::optional<Rect> before = window_of(program->pid());
  ASSERT_TRUE(before);
  for (const auto& [name, becomes] :
       std::vector<std::pair<const char*, bool (*)(const std::string&)>>{
           {"maximise", maximised}, {"restore", neither_maximised_nor_full_screen}}) {
    SCOPED_TRACE(name);
    const std::optional<std::pair<int, int>> bar = empty_bar();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(xdotool(at(*bar)));
    ASSERT_TRUE(xdotool({"click", "--repeat", "2", "--delay", "80", "1"}));
    ASSERT_TRUE(wm_state_becomes(*program, becomes));
  }
  std::optional<Rect> after;
  EXPECT_TRUE(wait_until([&] { after = window_of(program->pid()); return after && after->w == before->w && after->h == before->h; },
                         20000));
}

TEST_F(TitleBar, ADragMovesTheWindow) {
  const std::optional<Rect> before = window_of(program->pid());
  ASSERT_TRUE(before);
  const std::optional<std::pair<int, int>> bar = empty_bar();
  ASSERT_TRUE(bar);
  ASSERT_TRUE(xdotool(at(*bar)));
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  // In small steps, as a hand moves, until the window starts to follow: the page
  // sees the pointer leave the press's spot and hands the move to the window manager.
  std::pair<int, int> pointer = *bar;
  const auto step = [&](int dx, int dy) {
    pointer = {pointer.first + dx, pointer.second + dy};
    return xdotool(at(pointer));
  };
  std::optional<Rect> now;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(step(3, 2));
    pump(50);
    now = window_of(program->pid());
    if (now && (now->x != before->x || now->y != before->y)) break;
  }
  ASSERT_TRUE(now && (now->x != before->x || now->y != before->y)) << "the window never followed the pointer";
  // Once it follows, it keeps the pointer's offset: a further move of the pointer moves it as far.
  std::optional<Rect> settled;
  ASSERT_TRUE(wait_until(
      [&] {
        std::optional<Rect> last = settled;
        settled = window_of(program->pid());
        return last && settled && last->x == settled->x && last->y == settled->y;
      },
      10000, 300));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(step(10, 6));
    pump(50);
  }
  std::optional<Rect> after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = window_of(program->pid());
        return after && std::abs(after->x - (settled->x + 80)) <= 2 && std::abs(after->y - (settled->y + 48)) <= 2;
      },
      20000))
      << "from " << settled->x << "," << settled->y << " to "
      << (after ? std::to_string(after->x) + "," + std::to_string(after->y) : "nowhere");
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(wm_state_becomes(*program, neither_maximised_nor_full_screen));
}

}  // namespace
}  // namespace e2e
