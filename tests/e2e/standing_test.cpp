// Where the person's keys go while a page acts by itself, with real keys and clicks on a display with a
// window manager: a window the page opened alone never takes the keyboard (from a field or from the
// palette), and keys typed into a field lend the page no standing to move the person to another app or
// hand anything to the system.

#include "apps_fixture.h"
#include "screen.h"
#include "window_manager.h"

#include <map>

namespace e2e {
namespace {

using nlohmann::json;

class Standing : public OnAManagedDisplay<AppsTest> {
 protected:
  void SetUp() override {
    OnAManagedDisplay::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_signed_in());
    ASSERT_TRUE(p().wait_for_visibility("visible"));
  }

  size_t opened(const std::string& url) { return home.opened_count(url); }
  std::string opened_dump() { return home.opened_dump(); }

  // A real click in the app's area, at `offset` from its top left corner.
  ::testing::AssertionResult click_app_area(std::pair<int, int> offset) {
    std::optional<std::pair<int, int>> at;
    wait_until([&] {
      const Reply r = p().eval("(() => { const r = document.querySelector('.viewport').getBoundingClientRect();"
                               " return [Math.round(r.left), Math.round(r.top)]; })()");
      std::optional<Rect> window = window_of(p().pid());
      if (!r.ok || !r.value.is_array() || !window) return false;
      at = std::make_pair(window->x + r.value[0].get<int>() + offset.first, window->y + r.value[1].get<int>() + offset.second);
      return true;
    }, waits::kStepMs);
    if (!at) return ::testing::AssertionFailure() << "no app area";
    if (!xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"}))
      return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }

  // A field in the page's corner, which the person clicks into.
  ::testing::AssertionResult field_in(const std::string& page) {
    const Reply set = p().eval("(() => { const f = document.createElement('input'); f.id = 'answer';"
                               " f.style = 'position:fixed;left:8px;top:8px;width:400px;height:32px;z-index:10000';"
                               " document.body.append(f); return true; })()", page.c_str());
    if (!set.ok) return ::testing::AssertionFailure() << set.error;
    if (auto r = click_app_area({120, 24}); !r) return r;
    if (!wait_until([&] { return p().eval("document.hasFocus() && document.activeElement.id === 'answer'", page.c_str()).value == true; },
                    waits::kStepMs))
      return ::testing::AssertionFailure() << "the field never took the keys";
    return ::testing::AssertionSuccess();
  }
  // The person types into whatever has the keyboard, until the field holds `expected`.
  ::testing::AssertionResult type(const std::string& page, const std::string& text, const std::string& expected,
                                  int delay_ms = 40) {
    if (!xdotool({"type", "--delay", std::to_string(delay_ms), text})) return ::testing::AssertionFailure() << "xdotool failed";
    Reply value;
    if (!wait_until([&] { return (value = p().eval("document.getElementById('answer').value", page.c_str())).value == expected; },
                    waits::kStepMs))
      return ::testing::AssertionFailure() << "the field holds " << value.value.dump();
    return ::testing::AssertionSuccess();
  }
};

// A same-app pop-up the page opens by itself, moments after the person typed (the engine counts their keys
// as its activation), shows without taking the keyboard: the next word goes on into the field, and the
// palette the person opened stays and takes what they type. They reach the pop-up by a click. A pop-up
// their own click opened shows with the keyboard.
TEST_F(Standing, APopUpThePageOpensAloneNeverTakesTheKeyboard) {
  const std::string page = playground("belvi");
  ASSERT_TRUE(field_in(page));
  ASSERT_TRUE(type(page, "first ", "first "));
  const std::string alone = Provider::url("belvi", "/t/popup?alone");
  ASSERT_TRUE(p().eval("(setTimeout(() => { window.__alone = window.open(" + json(alone).dump() + "); }, 0), true)",
                       page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", alone.c_str()).value == "visible"; },
                         waits::kStepMs)) << json(p().pages()).dump();
  ASSERT_TRUE(type(page, "more", "first more"));
  EXPECT_EQ(p().eval("document.hasFocus()", alone.c_str()).value, false);

  // With the palette open, the page's next pop-up leaves it open, and the person's keys go on into it.
  ASSERT_TRUE(p().eval("(window.__alone.close(), true)", page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return !p().wait_for_page(alone, 100); }, waits::kStepMs));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+k"}));
  ASSERT_TRUE(wait_until([&] {
    return p().eval("document.hasFocus() && document.activeElement === document.querySelector('[role=dialog] input')",
                    kOverlayPage).value == true;
  }, waits::kStepMs)) << p().diagnostics();
  const std::string second = Provider::url("belvi", "/t/popup?second");
  ASSERT_TRUE(p().eval("(setTimeout(() => { window.__alone = window.open(" + json(second).dump() + "); }, 0), true)",
                       page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", second.c_str()).value == "visible"; },
                         waits::kStepMs)) << json(p().pages()).dump();
  ASSERT_TRUE(xdotool({"type", "--delay", "40", "corra"}));
  Reply typed;
  EXPECT_TRUE(wait_until([&] {
    return (typed = p().eval("document.querySelector('.overlay-root.open [role=dialog] input')?.value ?? null",
                             kOverlayPage)).value == "corra";
  }, waits::kStepMs)) << typed.value.dump();
  EXPECT_EQ(p().eval("document.hasFocus()", second.c_str()).value, false);
  ASSERT_TRUE(xdotool({"key", "Escape"}));

  // The person reaches it by a click on what shows of it beside the main window.
  std::optional<std::pair<int, int>> at;
  ASSERT_TRUE(wait_until([&] {
    const std::optional<Rect> main = window_of(p().pid()), g = named_window("^Pop-up$");
    if (!main || !g || g->w < 100 || g->h < 100) return false;
    const int right = g->x + g->w, bottom = g->y + g->h;
    if (right > main->x + main->w + 40) at = std::make_pair((main->x + main->w + right) / 2, g->y + g->h / 2);
    else if (bottom > main->y + main->h + 40) at = std::make_pair(g->x + g->w / 2, (main->y + main->h + bottom) / 2);
    else if (g->x < main->x - 40) at = std::make_pair((g->x + main->x) / 2, g->y + g->h / 2);
    else return false;
    return true;
  }, waits::kStepMs)) << "no part of the pop-up beside the main window";
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"}));
  EXPECT_TRUE(wait_until([&] { return p().eval("document.hasFocus()", second.c_str()).value == true; }, waits::kStepMs));
  // Out of the way of the next click.
  ASSERT_TRUE(p().eval("(window.__alone.close(), true)", page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return !p().wait_for_page(second, 100); }, waits::kStepMs));

  // The person's own click opens one with the keyboard.
  const std::string persons = Provider::url("belvi", "/t/popup?persons");
  ASSERT_TRUE(p().eval("(() => { const b = document.createElement('button'); b.textContent = 'open';"
                       " b.style = 'position:fixed;left:8px;top:60px;width:200px;height:40px;z-index:10000';"
                       " b.onclick = () => window.open(" + json(persons).dump() + "); document.body.append(b); return true; })()",
                       page.c_str()).ok);
  ASSERT_TRUE(click_app_area({60, 80}));
  EXPECT_TRUE(wait_until([&] { return p().eval("document.hasFocus()", persons.c_str()).value == true; }, waits::kStepMs))
      << json(p().pages()).dump();
}

// Belvi's page runs a plain timer that opens Corra's address and outside ones, by a new window and by
// its own view, while the person types a sentence into its field: nothing of it is the person's. Corra is
// never brought to the front nor its page replaced, the typing goes on whole, and nothing reaches the
// system opener but the person's own link at the end, by which everything before it has been judged.
TEST_F(Standing, TypingLendsThePageNoStandingToMoveThePerson) {
  const std::string corra = playground("corra");
  ASSERT_TRUE(p().eval("(window.__draft = 'kept', true)", corra.c_str()).ok);
  const std::string page = playground("belvi");
  // The page has sent its view out once by itself: what it does alone is stopped for a while now.
  ASSERT_TRUE(p().eval("(setTimeout(() => { location.href = 'https://www.example.org/left'; }, 0), true)", page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return opened("https://www.example.org/left") == 1; }, waits::kStepMs)) << opened_dump();
  ASSERT_TRUE(wait_until([&] { return p().eval("document.readyState === 'complete' && location.pathname === '/t/playground'",
                                               page.c_str()).value == true; }, waits::kStepMs));
  ASSERT_TRUE(p().eval("(() => { const a = document.createElement('a'); a.href = 'https://www.example.org/person-last';"
                       " a.textContent = 'last'; a.style = 'position:fixed;left:8px;top:60px;width:200px;height:40px;"
                       "display:block;background:#8c8;z-index:10000'; document.body.append(a); return true; })()",
                       page.c_str()).ok);
  ASSERT_TRUE(field_in(page));
  const size_t from = events().size();
  const std::string first = "The ";
  ASSERT_TRUE(type(page, first, first));
  // The timer starts as the person types.
  const std::string to_corra = Provider::url("corra", "/t/other?pulled");
  ASSERT_TRUE(p().eval("(window.__timer = setInterval(() => { const n = window.__n = (window.__n || 0) + 1;"
                       " window.open(" + json(to_corra).dump() + " + n);"
                       " window.open('https://www.example.org/typed-' + (n % 2 ? 'same' : n));"
                       " if (n % 3 === 0) location.href = 'https://www.example.org/view-' + n; }, 1500), true)",
                       page.c_str()).ok);
  const std::string rest = "quick brown fox jumps over the lazy dog, and keeps on typing";
  ASSERT_TRUE(type(page, rest, first + rest, 110));
  const Reply n = p().eval("(clearInterval(window.__timer), window.__n)", page.c_str());
  ASSERT_TRUE(n.ok);
  EXPECT_GE(n.value.get<int>(), 2);
  // The person's own link: once it is out, every step of the page before it has been judged.
  ASSERT_TRUE(click_app_area({60, 80}));
  ASSERT_TRUE(wait_until([&] { return opened("https://www.example.org/person-last") == 1; }, waits::kStepMs))
      << opened_dump() << p().diagnostics();
  ASSERT_TRUE(p().invoke("shell_info", json::object()).ok);

  EXPECT_EQ(p().eval("document.getElementById('answer').value", page.c_str()).value, first + rest);
  EXPECT_EQ(home.opened().size(), 2u) << opened_dump();
  EXPECT_EQ(p().eval("window.__draft", corra.c_str()).value, "kept");
  const json all = events();
  std::vector<std::string> moved;
  for (size_t i = from; i < all.size(); ++i) {
    const json& v = all[i]["payload"];
    if (all[i]["event"] == "qel://active") moved.push_back(all[i].dump());
    if (all[i]["event"] == "qel://loading" && v.is_object() && v.value("key", "") == "corra") moved.push_back(all[i].dump());
  }
  EXPECT_EQ(moved, std::vector<std::string>{});
}

}  // namespace
}  // namespace e2e
