// A hosted page's own full screen under a real window manager, with real X
// keys: Escape or F11 takes the page out of it from the page or from the UI,
// and the window with it; switching apps, leaving the page or opening the
// notices panel or the settings does too; a page that asks again at once, or that the person
// does not see, gets nothing; a quit in full screen keeps the person's own
// window state.

#include "apps_fixture.h"
#include "screen.h"
#include "window_manager.h"

#include <functional>

namespace e2e {
namespace {

using nlohmann::json;

class PageFullScreen : public OnAManagedDisplay<AppsTest> {
 protected:
  void SetUp() override {
    OnAManagedDisplay::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The background sign-in opens the other apps: settled before the test switches apps.
    ASSERT_TRUE(wait_signed_in());
    ASSERT_TRUE(p().wait_for_visibility("visible"));
    page = playground("belvi");
    ASSERT_TRUE(wm_state_becomes(p(), neither_maximised_nor_full_screen));
    arm();
  }

  // A button over the whole page that asks for full screen, and a page that
  // asks again and again once it has been in full screen, recording each answer.
  void arm() {
    const char* js = R"((() => {
      window.__tries = [];
      const ask = () => document.documentElement.requestFullscreen().then(() => __tries.push('granted'), () => __tries.push('refused'));
      const b = document.createElement('button');
      b.id = 'whole'; b.style = 'position:fixed;inset:0;width:100%;height:100%;z-index:9999';
      b.onclick = ask;
      document.body.append(b);
      document.addEventListener('fullscreenchange', () => {
        if (document.fullscreenElement) window.__armed = true; else ask();
      });
      setInterval(() => { if (window.__armed && !document.fullscreenElement) ask(); }, 150);
      return true;
    })())";
    ASSERT_TRUE(in_page(page, js).ok);
  }

  bool page_full() { return p().eval("!!document.fullscreenElement", page.c_str()).value == true; }
  json size(const char* url) {
    Reply r = p().eval("[innerWidth, innerHeight]", url);
    return r.ok ? r.value : json();
  }

  // A real click or key on the main window.
  ::testing::AssertionResult key(const std::string& keys) {
    std::optional<std::string> id = window_id(p().pid());
    if (!id) return ::testing::AssertionFailure() << "no window";
    if (!xdotool({"windowfocus", "--sync", *id}) || !xdotool({"key", "--clearmodifiers", keys}))
      return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }
  // Clicks the middle of the app area (the page's whole-page button), or of the title bar.
  ::testing::AssertionResult click(const char* selector) {
    if (auto moved = move_to(selector); !moved) return moved;
    if (!xdotool({"click", "1"})) return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult move_to(const char* selector) {
    std::optional<std::pair<int, int>> at;
    wait_until(
        [&] {
          const Reply r = p().eval(std::string("(() => { const e = document.querySelector('") + selector +
                                   "'); if (!e) return null; const r = e.getBoundingClientRect();"
                                   " return r.width > 20 && r.height > 4 ? [Math.round(r.left + r.width / 2),"
                                   " Math.round(r.top + r.height / 2)] : null; })()");
          std::optional<Rect> window = window_of(p().pid());
          if (!r.ok || !r.value.is_array() || !window) return false;
          at = std::make_pair(window->x + r.value[0].get<int>(), window->y + r.value[1].get<int>());
          return true;
        },
        20000);
    if (!at) return ::testing::AssertionFailure() << "no " << selector;
    // No --sync: it waits for a motion, which a pointer already there never makes.
    if (!xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second)}))
      return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }

  // The page holds the whole window, and the window the whole screen.
  ::testing::AssertionResult full() {
    if (!wait_until([&] { return page_full(); }, waits::kStepMs)) return ::testing::AssertionFailure() << "the page is not full screen";
    if (!wm_state_becomes(p(), full_screen)) return ::testing::AssertionFailure() << "the window is not full screen";
    if (!wait_until([&] { return size(page.c_str()) == size(kShellPage); }, waits::kStepMs))
      return ::testing::AssertionFailure() << "the page does not fill the window";
    return ::testing::AssertionSuccess();
  }
  // Out of full screen, the window too, the UI's bars back; the page's own
  // requests since, at least three, all refused.
  ::testing::AssertionResult out(size_t tries_before) {
    if (!wait_until([&] { return !page_full(); }, waits::kStepMs)) return ::testing::AssertionFailure() << "the page stays full screen";
    if (!wm_state_becomes(p(), neither_maximised_nor_full_screen)) return ::testing::AssertionFailure() << "the window stays full screen";
    if (!wait_until([&] { return size(page.c_str()) != size(kShellPage); }, waits::kStepMs))
      return ::testing::AssertionFailure() << "the app still covers the window";
    json tries;
    wait_until([&] { tries = p().eval("__tries", page.c_str()).value; return tries.is_array() && tries.size() >= tries_before + 3; },
               waits::kStepMs);
    if (!tries.is_array() || tries.size() < tries_before + 3) return ::testing::AssertionFailure() << "the page asked no more: " << tries;
    for (size_t i = tries_before; i < tries.size(); ++i)
      if (tries[i] != "refused") return ::testing::AssertionFailure() << "granted again: " << tries;
    if (page_full() || !wm_state_becomes(p(), neither_maximised_nor_full_screen))
      return ::testing::AssertionFailure() << "full screen again";
    return ::testing::AssertionSuccess();
  }
  // Ctrl+K, then the words typed into the palette once it shows, and Return.
  ::testing::AssertionResult from_palette(const std::string& words) {
    if (auto k = key("ctrl+k"); !k) return k;
    const char* ready =
        "document.visibilityState === 'visible' && document.hasFocus() && document.activeElement?.matches('[role=dialog] input')";
    if (!wait_until([&] { return p().eval(ready, kOverlayPage).value == true; }, waits::kStepMs))
      return ::testing::AssertionFailure() << "the palette never took the keys";
    if (!xdotool({"type", "--delay", "20", words}) || !xdotool({"key", "Return"}))
      return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }
  size_t tries() {
    json t = p().eval("__tries", page.c_str()).value;
    return t.is_array() ? t.size() : 0;
  }

  // The person's click on the page's own button takes the screen; leave() gives it back.
  void take_and_leave(const std::function<::testing::AssertionResult()>& leave) {
    ASSERT_TRUE(click(".viewport"));
    ASSERT_TRUE(full());
    const size_t before = tries();
    ASSERT_TRUE(leave());
    EXPECT_TRUE(out(before));
  }

  std::string page;
};

TEST_F(PageFullScreen, EscapeAndF11LeaveItFromTheUiOrThePageAndThePageCannotTakeItBack) {
  // Escape with the focus in the UI: the title bar clicked, then the page goes full screen.
  {
    SCOPED_TRACE("Escape in the UI");
    ASSERT_TRUE(click(".tb-flex"));
    ASSERT_TRUE(wait_until([&] { return p().eval("document.hasFocus()").value == true; }, waits::kStepMs));
    ASSERT_EQ(in_page(page, "document.documentElement.requestFullscreen().then(() => 'ok', e => String(e))").value, "ok");
    ASSERT_TRUE(full());
    EXPECT_EQ(p().eval("document.hasFocus()").value, true);
    const size_t before = tries();
    ASSERT_TRUE(key("Escape"));
    EXPECT_TRUE(out(before));
  }
  for (const char* k : {"Escape", "F11"}) {
    SCOPED_TRACE(std::string(k) + " in the page");
    take_and_leave([&] { return key(k); });
  }
  // The notices panel opens beside the app's place: the page gives the window back first, and the panel shows.
  const auto panel_shown = [&] { return p().eval("!!document.querySelector('.notices-panel')").value == true; };
  const std::vector<std::pair<const char*, std::function<::testing::AssertionResult()>>> panel_routes = {
      {"Ctrl+Shift+N", [&] { return key("ctrl+shift+n"); }},
      {"the palette's Show notifications", [&] { return from_palette("show notif"); }},
  };
  for (const auto& [name, show_panel] : panel_routes) {
    SCOPED_TRACE(name);
    take_and_leave(show_panel);
    EXPECT_TRUE(wait_until(panel_shown, waits::kStepMs));
    // Beside it, not under the page.
    EXPECT_TRUE(wait_until([&] {
      const json app = size(page.c_str()), window = size(kShellPage);
      return app.is_array() && window.is_array() && app[0].get<int>() <= window[0].get<int>() - 360;
    }, waits::kStepMs)) << size(page.c_str()) << " in " << size(kShellPage);
    ASSERT_TRUE(key("ctrl+shift+n"));
    ASSERT_TRUE(wait_until([&] { return !panel_shown(); }, waits::kStepMs));
  }
}

TEST_F(PageFullScreen, AnotherAppShownOrAnotherPageLeavesIt) {
  struct Case {
    const char* name;
    std::function<::testing::AssertionResult()> leave;
  };
  const std::vector<Case> cases = {
      {"Ctrl+3", [&] { return key("ctrl+3"); }},
      {"the UI opens another app",
       [&] {
         Reply r = open("dessa");
         return r.ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << r.error;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    take_and_leave(c.leave);
    ASSERT_TRUE(open("belvi").ok);
    // The app left stays over Belvi's place until Belvi has drawn: the next click is for Belvi's page.
    const std::string belvi = Provider::url("belvi", "");
    ASSERT_TRUE(wait_until([&] {
      if (p().eval("document.visibilityState", page.c_str()).value != "visible") return false;
      for (const std::string& other : p().pages())
        if (other.rfind("https://", 0) == 0 && other.rfind(belvi, 0) != 0 &&
            p().eval("document.visibilityState", other.c_str()).value == "visible")
          return false;
      return true;
    }, waits::kStepMs)) << json(p().pages()).dump();
  }
  // The page leaves for another of its pages while full screen: the window follows.
  {
    SCOPED_TRACE("the page goes elsewhere");
    ASSERT_TRUE(click(".viewport"));
    ASSERT_TRUE(full());
    ASSERT_TRUE(in_page(page, "location.href = '/t/other', true").ok);
    EXPECT_TRUE(wm_state_becomes(p(), neither_maximised_nor_full_screen));
    const std::string other = Provider::url("belvi", "/t/other");
    ASSERT_TRUE(p().wait_for_page(other));
    EXPECT_TRUE(wait_until([&] { return size(other.c_str()) != size(kShellPage); }, waits::kStepMs));
  }
}

// Only the app in front, in a window the person sees, holds or takes a page full screen. Belvi covered by the UI
// while full screen gives it up. Belvi asking after the person's click gets nothing: 1.5 s later in a window
// minimised meanwhile (nor once it is brought back); Dessa asking on a click while Ctrl+3 hands over to Corra,
// which has not drawn yet and leaves Dessa's page shown above it, gets nothing either; 1.5 s later once Corra is in front, where Escape then reaches Corra's
// page, and Belvi shown again is not full screen.
TEST_F(PageFullScreen, AnAppNotInFrontHoldsNoFullScreen) {
  {
    SCOPED_TRACE("covered by the UI");
    ASSERT_TRUE(click(".viewport"));
    ASSERT_TRUE(full());
    const size_t before = tries();
    ASSERT_TRUE(p().invoke("set_covered", {{"covered", true}}).ok);
    EXPECT_TRUE(out(before));
    ASSERT_TRUE(p().invoke("set_covered", {{"covered", false}}).ok);
  }
  // Nothing to wait for but time: a request granted comes at once, and the window follows within 1.6 s.
  const auto taken = [&] {
    const std::optional<std::string> id = window_id(p().pid());
    return page_full() || (id && full_screen(ManagedDisplay::property(*id, "_NET_WM_STATE")));
  };
  // The page's button now asks only `ms` later; the page stops asking on its own.
  const auto ask_later = [&](int ms) {
    return in_page(page, "window.__armed = false, __tries = [], document.getElementById('whole').onclick = () => setTimeout(() =>"
                         " (__tries.push('asked'), document.documentElement.requestFullscreen().then(() => __tries.push('granted'),"
                         " () => __tries.push('refused'))), " + std::to_string(ms) + "), true").ok;
  };
  // The engine does not always answer a refused request: what counts is that none was granted.
  const auto granted = [&] { return p().eval("__tries.includes('granted')", page.c_str()).value != false; };
  // A page refused once keeps that request open, and the engine asks nobody about its next: each row starts
  // on a new page in front, out of full screen.
  const auto fresh_app = [&](const char* key) {
    page = playground(key);
    arm();
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", page.c_str()).value == "visible"; }, waits::kStepMs));
    ASSERT_TRUE(wm_state_becomes(p(), neither_maximised_nor_full_screen));
  };
  const auto fresh_belvi = [&] { fresh_app("belvi"); };
  {
    SCOPED_TRACE("in a minimised window");
    ASSERT_TRUE(ask_later(1500));
    ASSERT_TRUE(click(".viewport"));
    const std::optional<std::string> id = window_id(p().pid());
    ASSERT_TRUE(id);
    ASSERT_TRUE(xdotool({"windowminimize", "--sync", *id}));
    ASSERT_TRUE(wait_until([&] { return p().eval("__tries.length > 0", page.c_str()).value == true; }, waits::kStepMs));
    // Brought back as it was; a minimised page hears its answer only then.
    ASSERT_TRUE(xdotool({"windowactivate", "--sync", *id}));
    ASSERT_TRUE(wm_state_becomes(p(), [](const std::string& l) { return !has_atom(l, "_NET_WM_STATE_HIDDEN"); }));
    EXPECT_FALSE(wait_until(taken, 2000));
    EXPECT_FALSE(granted()) << p().eval("__tries", page.c_str()).value;
  }
  const std::string corra = playground("corra");
  ASSERT_TRUE(in_page(corra, "window.__keys = [], addEventListener('keydown', e => __keys.push(e.key), true), true").ok);
  {
    SCOPED_TRACE("while Corra has not drawn yet");
    // From Dessa: a view whose page was refused once is refused by the engine itself from then on, and
    // Belvi's was, in the minimised window.
    fresh_app("dessa");
    // Corra cannot draw once shown: its page waits on a load the provider keeps back, so Dessa stays shown
    // above it for as long as the program lets it (the provider's record of the load proves Corra is held).
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", corra.c_str()).value == "hidden"; }, waits::kStepMs));
    ASSERT_TRUE(provider.set_state({{"held_paths", json::array({"corra.velkaro.com/t/draw-after"})}}));
    ASSERT_TRUE(in_page(corra, "document.addEventListener('visibilitychange', () => {"
                               " if (document.visibilityState !== 'visible' || window.__held) return; window.__held = true;"
                               " const x = new XMLHttpRequest(); x.open('GET', '/t/draw-after', false); try { x.send(); } catch (e) {} }), true").ok);
    // Dessa's button asks at once, and renames the page after asking.
    ASSERT_TRUE(in_page(page, "window.__keys = [], addEventListener('keydown', e => __keys.push(e.key), true),"
                              " document.getElementById('whole').onclick = () => (__tries = [document.visibilityState],"
                              " document.documentElement.requestFullscreen().then(() => __tries.push('granted'), () => __tries.push('refused')),"
                              " document.title = 'asked for the screen'), true").ok);
    ASSERT_TRUE(move_to(".viewport"));
    ASSERT_TRUE(key("ctrl+3"));
    ASSERT_TRUE(provider.wait_for_request([](const json& r) { return r["host"] == "corra.velkaro.com" && r["path"] == "/t/draw-after"; }));
    // The person clicks Dessa's page, still the one shown. Its new title reaches the program after its request,
    // by the same way: once the title is there, the request has had its answer.
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(wait_for_event("qel://title", [](const json& v) {
      return v.value("key", "") == "dessa" && v.value("title", "") == "asked for the screen";
    })) << events().dump();
    EXPECT_EQ(p().eval("__tries[0]", page.c_str()).value, "visible");
    // Escape reaches the page unless it holds the screen: then it would end that instead.
    ASSERT_TRUE(key("Escape"));
    EXPECT_TRUE(wait_until([&] { return p().eval("__keys.includes('Escape')", page.c_str()).value == true; }, waits::kStepMs))
        << p().eval("__keys", page.c_str()).value << " " << p().eval("__tries", page.c_str()).value;
    ASSERT_TRUE(provider.set_state({{"held_paths", json::array()}}));
    EXPECT_FALSE(granted()) << p().eval("__tries", page.c_str()).value;
    EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", page.c_str()).value == "hidden"; }, waits::kStepMs));
    EXPECT_TRUE(wm_state_becomes(p(), neither_maximised_nor_full_screen));
  }
  {
    SCOPED_TRACE("once Corra is in front");
    fresh_belvi();
    ASSERT_TRUE(ask_later(1500));
    ASSERT_TRUE(click(".viewport"));
    ASSERT_TRUE(key("ctrl+3"));
    json asked;
    ASSERT_TRUE(wait_until([&] { asked = p().eval("__tries", page.c_str()).value; return asked.is_array() && !asked.empty(); }, waits::kStepMs))
        << asked << " " << p().eval("document.visibilityState", page.c_str()).value << "\n" << p().diagnostics();
    EXPECT_EQ(p().eval("document.visibilityState", page.c_str()).value, "hidden");
    EXPECT_FALSE(wait_until(taken, 3000)) << p().eval("__tries", page.c_str()).value;

    ASSERT_TRUE(key("Escape"));
    EXPECT_TRUE(wait_until([&] { return p().eval("__keys.includes('Escape')", corra.c_str()).value == true; }, waits::kStepMs))
        << p().eval("__keys", corra.c_str()).value;

    ASSERT_TRUE(key("ctrl+2"));
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", page.c_str()).value == "visible"; }, waits::kStepMs));
    EXPECT_FALSE(wait_until(taken, 3000));
  }
}

// The settings open over the app's place: the page gives the window back before they show, not only once the
// UI covers the app. The UI is kept busy from the moment the settings appear in it, before it can cover the app
// (for 3 s: nothing else holds a page's script); the page is out of full screen within that time.
// The engine sends the page's leaving event with its next frame, which a page covered at once only gets when
// shown again: the moment it is hidden out of full screen counts as well, and hidden in it is the fault.
TEST_F(PageFullScreen, TheSettingsShowOnlyOnceThePageHasLeftIt) {
  ASSERT_TRUE(in_page(page, "(() => {"
                            " const note = () => { if (!document.fullscreenElement && window.__leftAt == null) window.__leftAt = Date.now(); };"
                            " document.addEventListener('fullscreenchange', note);"
                            " document.addEventListener('visibilitychange', () => {"
                            " if (document.visibilityState !== 'hidden') return;"
                            " if (document.fullscreenElement) window.__hiddenInFull = true; else note(); });"
                            " return true; })()").ok);
  const std::vector<std::pair<const char*, std::function<::testing::AssertionResult()>>> routes = {
      {"Ctrl+,", [&] { return key("ctrl+comma"); }},
      {"the palette's Settings", [&] { return from_palette("settings"); }},
  };
  for (const auto& [name, open_settings] : routes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(p().eval("window.__busy = null, new MutationObserver((_, o) => {"
                         " if (!document.querySelector('.settings')) return; o.disconnect();"
                         " const from = Date.now(); while (Date.now() < from + 3000) {} window.__busy = [from, Date.now()];"
                         " }).observe(document.body, {childList: true, subtree: true}), true").ok);
    ASSERT_TRUE(in_page(page, "window.__leftAt = null, window.__hiddenInFull = false, true").ok);
    ASSERT_TRUE(click(".viewport"));
    ASSERT_TRUE(full());
    ASSERT_TRUE(open_settings());
    json busy;
    ASSERT_TRUE(wait_until([&] { busy = p().eval("window.__busy").value; return busy.is_array(); }, waits::kStepMs));
    json left;
    ASSERT_TRUE(wait_until([&] { left = p().eval("window.__leftAt", page.c_str()).value; return left.is_number(); }, waits::kStepMs));
    EXPECT_EQ(p().eval("window.__hiddenInFull", page.c_str()).value, false) << "the app was covered while still full screen";
    EXPECT_LT(left.get<double>(), busy[1].get<double>()) << "left full screen only after the UI covered the app: "
                                                           << left << " against the UI busy over " << busy;
    EXPECT_TRUE(wm_state_becomes(p(), neither_maximised_nor_full_screen));
    // Back to the app for the next route.
    ASSERT_TRUE(open("belvi").ok);
    ASSERT_TRUE(wait_until([&] { return p().eval("!document.querySelector('.settings')").value == true; }, waits::kStepMs));
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", page.c_str()).value == "visible"; }, waits::kStepMs));
  }
}

// The window follows what the engine holds, not what a page says: a page
// that calls the command itself, without full screen, takes nothing (it
// would leave no way out, since Escape ends only a real full screen).
TEST_F(PageFullScreen, APagesWordAloneTakesNoScreen) {
  const Reply r = in_page(page, "window.__webview__.invoke('web_fullscreen', {on: true}).then(() => 'answered', e => String(e))");
  ASSERT_EQ(r.value, "answered") << r.error;
  // Nothing to wait for but time: the two layouts that follow a switch come within 1.6 s.
  EXPECT_FALSE(wait_until([&] {
    const std::optional<std::string> id = window_id(p().pid());
    return (id && full_screen(ManagedDisplay::property(*id, "_NET_WM_STATE"))) || size(page.c_str()) == size(kShellPage);
  }, 4000));
}

// A full screen only a page made is not the person's window state: a quit
// while a page holds it saves the window as it was before.
TEST_F(PageFullScreen, AQuitInAPagesFullScreenSavesTheWindowAsItWasBefore) {
  ASSERT_EQ(in_page(page, "document.documentElement.requestFullscreen().then(() => 'ok', e => String(e))").value, "ok");
  ASSERT_TRUE(full());
  ASSERT_TRUE(key("ctrl+q"));
  ASSERT_EQ(p().wait_for_exit(60000), 0) << p().diagnostics();
  const std::optional<QByteArray> text = home.read(".window-state.json");
  ASSERT_TRUE(text);
  const json saved = json::parse(text->begin(), text->end(), nullptr, false);
  ASSERT_TRUE(saved.is_object() && saved.contains("main")) << text->toStdString();
  EXPECT_EQ(saved["main"].value("fullscreen", true), false) << text->toStdString();
  EXPECT_EQ(saved["main"].value("maximized", true), false) << text->toStdString();
  EXPECT_LT(saved["main"].value("width", 0), 1920) << text->toStdString();
}

}  // namespace
}  // namespace e2e
