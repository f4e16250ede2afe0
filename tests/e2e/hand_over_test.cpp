// What an app's pages hand to the system (the browser, a scheme's handler), by every route: a step of the
// view, a redirect, a refresh, a new window, a link or form into a new window, a pop-up sent out. The
// person's own step, a real click on the display, always goes out, whatever the page has spent; what the
// page does alone goes out once a minute for the app's view and its pop-ups together, and its stop is
// logged once a minute of trying.

#include "apps_fixture.h"
#include "screen.h"
#include "window_manager.h"

#include <QUrl>

#include <chrono>
#include <map>
#include <random>
#include <set>

namespace e2e {
namespace {

using nlohmann::json;

// One route out, set up in Belvi's playground as an element over the whole page that the person clicks,
// and as window.__go(), the page doing the same by itself.
struct Route {
  const char* name;
  const char* js;  // sets both up for the address U
  bool new_window;  // the engine's new-window request carries it
  bool person = true;  // the person has a way to take it
  bool page = true;  // the page has a way to take it by itself
  bool typed = false;  // the person types an answer into the page first, which it guards: it asks before it is left
};

// `W` puts an element over the whole page (or frame).
const Route kRoutes[] = {
    {"window.open", "const b = W(document.createElement('button')); b.onclick = () => window.open(U); window.__go = () => window.open(U);", true},
    {"link into a new window", "const a = W(document.createElement('a')); a.href = U; a.target = '_blank'; window.__go = () => a.click();", true},
    {"form into a new window",
     "const f = document.createElement('form'); f.method = 'post'; f.action = U; f.target = '_blank';"
     " f.append(W(document.createElement('button'))); document.body.append(f); window.__go = () => f.requestSubmit();", true},
    {"link", "const a = W(document.createElement('a')); a.href = U; window.__go = () => a.click();", false, true, true, true},
    {"button that sets location",
     "const b = W(document.createElement('button')); b.onclick = () => { location.href = U; }; window.__go = () => b.click();",
     false, true, true, true},
    {"leaving on the press",
     "const b = W(document.createElement('button')); b.onpointerdown = () => { location.href = U; };"
     " window.__go = () => { location.href = U; };", false},
    // The page leaves for an address of its own as the person presses; the link they click is theirs all the same.
    {"link the page leaves elsewhere from on the press",
     "const a = W(document.createElement('a')); a.href = U; a.onpointerdown = () => { location.href = U.replace(/[^/]*$/, 'press-$&'); };"
     " window.__go = () => a.click();", false},
    {"link in a frame of its own to the top",
     "const f = W(document.createElement('iframe')); f.src = '/t/other'; window.__frameReady = new Promise(r => f.onload = () => {"
     " const d = f.contentDocument; const a = d.createElement('a'); a.href = U; a.target = '_top'; a.textContent = 'go';"
     " a.style = 'position:fixed;inset:0;display:block;background:#8c8'; d.body.append(a); window.__go = () => a.click(); r(true); });",
     false, true, true, true},
    // A third party's widget the page cannot reach into: only the person can take its link.
    {"link in a foreign frame to the top",
     "const f = W(document.createElement('iframe')); f.src = 'https://www.example.org/widget?to=' + encodeURIComponent(U);"
     " window.__frameReady = new Promise(r => f.onload = () => r(true));", false, true, false},
    {"redirect",
     "const a = W(document.createElement('a')); a.href = '/t/redirect?to=' + encodeURIComponent(U); window.__go = () => a.click();",
     false, true, true, true},
    {"refresh",
     "window.__go = () => { const m = document.createElement('meta'); m.httpEquiv = 'refresh'; m.content = '0;url=' + U;"
     " document.head.append(m); };", false, false},
    {"link of another scheme", "const a = W(document.createElement('a')); a.href = U; window.__go = () => a.click();", false},
};

class HandOvers : public OnAManagedDisplay<AppsTest> {
 protected:
  void SetUp() override {
    OnAManagedDisplay::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_signed_in());
    ASSERT_TRUE(p().wait_for_visibility("visible"));
    page = playground("belvi");
  }

  size_t opened(const std::string& url) { return home.opened_count(url); }
  std::string opened_dump() { return home.opened_dump(); }
  // A real click in the middle of the shown pop-up, once it has its size.
  ::testing::AssertionResult click_popup() {
    std::optional<Rect> at;
    if (!wait_until([&] {
          at = named_window("^Pop-up$");
          return at && at->w >= 100 && at->h >= 100;
        }, waits::kStepMs))
      return ::testing::AssertionFailure() << "no pop-up shown";
    pace();
    if (!xdotool({"mousemove", std::to_string(at->x + at->w / 2), std::to_string(at->y + at->h / 2), "click", "1"}))
      return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }
  size_t logged(const std::string& text) { return p().standard_output().count(QByteArray::fromStdString(text)); }

  // A unique address for the route: a web page, or a mail address for a link of another scheme.
  std::string address(const Route& r, const std::string& tag) {
    return std::string(r.name) == "link of another scheme" ? "mailto:" + tag + "@example.org"
                                                             : "https://www.example.org/" + tag;
  }

  // The route set up afresh in the playground, once it rests there.
  ::testing::AssertionResult arm(const Route& r, const std::string& url) {
    if (!wait_until([&] { return p().eval("document.readyState === 'complete' && location.pathname === '/t/playground'",
                                          page.c_str()).value == true; }, waits::kStepMs))
      return ::testing::AssertionFailure() << "the playground is not there: " << json(p().pages()).dump();
    const std::string js = "(async () => { document.querySelectorAll('.whole').forEach(e => e.remove()); const U = " +
                           json(url).dump() + ";"
                           " const W = e => { e.className = 'whole'; e.textContent = 'go'; e.style = "
                           "'position:fixed;inset:0;width:100%;height:100%;z-index:9999;border:0;background:#8c8';"
                           " document.body.append(e); return e; }; " + r.js +
                           " if (window.__frameReady) await window.__frameReady; window.__frameReady = undefined; return true; })()";
    const Reply reply = p().eval(js, page.c_str());
    if (!reply.ok || reply.value != true) return ::testing::AssertionFailure() << reply.error << reply.value.dump();
    return ::testing::AssertionSuccess();
  }

  // The page does it by itself, in a later turn of its own.
  ::testing::AssertionResult page_alone() {
    const Reply r = p().eval("(setTimeout(() => window.__go(), 0), true)", page.c_str());
    if (!r.ok) return ::testing::AssertionFailure() << r.error;
    return ::testing::AssertionSuccess();
  }

  // The person's own share is a few a moment (five in ten seconds): their steps here come no faster
  // than a person's. A page that opens windows all the time may borrow a click's activation for one of
  // its own, drawing on that share too.
  void pace() {
    const auto next = last_person + std::chrono::milliseconds(pace_ms);
    wait_until([&] { return std::chrono::steady_clock::now() >= next; }, 5000, 50);
    last_person = std::chrono::steady_clock::now();
  }

  // A real click in the app's area: at `offset` from its top left corner, or in its middle (the element over
  // the whole page).
  ::testing::AssertionResult click_app_area(std::optional<std::pair<int, int>> offset = std::nullopt) {
    std::optional<std::pair<int, int>> at;
    wait_until([&] {
      const Reply r = p().eval("(() => { const r = document.querySelector('.viewport').getBoundingClientRect();"
                               " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })()");
      std::optional<Rect> window = window_of(p().pid());
      if (!r.ok || !r.value.is_array() || !window) return false;
      const auto [dx, dy] = offset.value_or(std::make_pair(r.value[2].get<int>() / 2, r.value[3].get<int>() / 2));
      at = std::make_pair(window->x + r.value[0].get<int>() + dx, window->y + r.value[1].get<int>() + dy);
      return true;
    }, waits::kStepMs);
    if (!at) return ::testing::AssertionFailure() << "no app area";
    // One call, in order; a synced move to where the pointer already is would wait for a motion that never comes.
    if (!xdotool({"mousemove", std::to_string(at->first), std::to_string(at->second), "click", "1"}))
      return ::testing::AssertionFailure() << "xdotool failed";
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult person_click() {
    pace();
    return click_app_area();
  }

  // The person's work in the playground: a mark of the page's own state, and (`typed`) an answer they type
  // into a field over the page's corner, which the page then guards: it asks before it is left.
  ::testing::AssertionResult person_works(const std::string& answer, bool typed) {
    // The page's own windows wait meanwhile: they would borrow the activation of the person's typing.
    const Reply set = p().eval("(() => { clearInterval(window.__spend); window.__spend = undefined; window.__kept = " +
                                   json(answer).dump() + "; window.onbeforeunload = null; if (!" + json(typed).dump() +
                                   ") return true; const f = document.createElement('input'); f.id = 'answer'; f.className = 'whole';"
                                   " f.style = 'position:fixed;left:8px;top:8px;width:240px;height:32px;z-index:10000';"
                                   " document.body.append(f);"
                                   " window.onbeforeunload = e => { e.preventDefault(); e.returnValue = 'unsaved'; return 'unsaved'; };"
                                   " return true; })()", page.c_str());
    if (!set.ok) return ::testing::AssertionFailure() << set.error;
    if (!typed) return ::testing::AssertionSuccess();
    if (auto r = click_app_area(std::make_pair(120, 24)); !r) return r;
    if (!wait_until([&] { return p().eval("document.activeElement && document.activeElement.id === 'answer'", page.c_str()).value == true; },
                    waits::kStepMs))
      return ::testing::AssertionFailure() << "the field never took the keys";
    if (!xdotool({"type", "--delay", "20", answer})) return ::testing::AssertionFailure() << "xdotool failed";
    if (!wait_until([&] { return kept(answer, typed); }, waits::kStepMs))
      return ::testing::AssertionFailure() << p().eval("document.getElementById('answer').value", page.c_str()).value.dump();
    return ::testing::AssertionSuccess();
  }
  bool kept(const std::string& answer, bool typed) {
    const std::string a = json(answer).dump();
    return p().eval("window.__kept === " + a + (typed ? " && document.getElementById('answer').value === " + a : ""),
                    page.c_str()).value == true;
  }

  // The engine's own question of a page that guards its work, while it is shown.
  std::optional<std::string> question() {
    std::string ids;
    if (!xdotool({"search", "--onlyvisible", "--pid", std::to_string(p().pid()), "--name", "."}, &ids)) return std::nullopt;
    for (const QString& id : QString::fromStdString(ids).split('\n', Qt::SkipEmptyParts)) {
      std::string name;
      if (xdotool({"getwindowname", id.toStdString()}, &name) && name.rfind("Javascript Confirm", 0) == 0)
        return id.toStdString();
    }
    return std::nullopt;
  }
  // The person answers it: leave.
  ::testing::AssertionResult answer_question() {
    std::optional<std::string> id;
    if (!wait_until([&] { return (id = question()).has_value(); }, waits::kStepMs))
      return ::testing::AssertionFailure() << "the page never asked";
    if (!xdotool({"windowactivate", "--sync", *id}) || !xdotool({"key", "--clearmodifiers", "Return"}))
      return ::testing::AssertionFailure() << "xdotool failed";
    if (!wait_until([&] { return !question(); }, waits::kStepMs)) return ::testing::AssertionFailure() << "still asking";
    return ::testing::AssertionSuccess();
  }

  // Whether the playground has started loading again since the event `from`.
  bool playground_loading_since(size_t from) {
    const json all = events();
    for (size_t i = from; i < all.size(); ++i) {
      const json& v = all[i]["payload"];
      if (v.is_object() && v.value("url", "") == page && all[i]["event"] == "qel://loading") return true;
    }
    return false;
  }

  std::string page;
  std::chrono::steady_clock::time_point last_person;
  int pace_ms = 2100;
};

// The person's step, by every route (a foreign frame's link and a link the page tries to forestall on the
// press included), goes out at once while the page keeps opening outside windows, and the log tells of it as
// the opener was given it. A step of the view itself leaves the page as the person left it. What the page does
// after the engine's activation of a click has ended is the page's.
TEST_F(HandOvers, ThePersonsStepGoesOutByEveryRouteWhateverThePageSpends) {
  // The page keeps opening outside windows, one every 1.9 s; the playground set up afresh goes on with it.
  const std::string spend = "(window.__spend || (window.__spend = setInterval(() => { window.__n = (window.__n || 0) + 1;"
                            " window.open('https://evil.example/w' + __n); }, 1900)), true)";
  // It has sent its view out by itself first: what it does alone is stopped for a while now.
  ASSERT_TRUE(p().eval("(setTimeout(() => { location.href = 'https://evil.example/left'; }, 0), true)", page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return opened("https://evil.example/left") == 1; }, waits::kStepMs)) << opened_dump();
  ASSERT_TRUE(p().eval(spend, page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return p().eval("window.__n >= 3", page.c_str()).value == true; }, waits::kStepMs));
  pace_ms = 4200;
  // A click into a field, and the page leaving by itself once the engine's activation of that click has
  // ended: that step is the page's, stopped as its own are now.
  const std::string after_field = "https://www.example.org/page-after-field";
  {
    SCOPED_TRACE("the page leaving a while after a click into a field");
    const Route field{"field", "const f = W(document.createElement('input'));"
                               " f.onfocus = () => setTimeout(() => { window.__left = true; location.href = U; }, 5600);", false};
    ASSERT_TRUE(arm(field, after_field));
    // The page's windows wait meanwhile: one would spend the activation of the click.
    ASSERT_TRUE(p().eval("(clearInterval(window.__spend), window.__spend = undefined, true)", page.c_str()).ok);
    ASSERT_TRUE(person_click());
    ASSERT_TRUE(wait_until([&] { return p().eval("window.__left === true", page.c_str()).value == true; }, 15000));
  }
  // The routes only the person can take come first, well within the minute the page's own stay stopped.
  std::vector<const Route*> routes;
  for (const Route& r : kRoutes)
    if (r.person && !r.page) routes.push_back(&r);
  for (const Route& r : kRoutes)
    if (r.person && r.page) routes.push_back(&r);
  int n = 0;
  for (const Route* route : routes) {
    const Route& r = *route;
    SCOPED_TRACE(r.name);
    const std::string url = address(r, "person-" + std::to_string(n++));
    ASSERT_TRUE(arm(r, url));
    const std::string answer = "answer " + std::to_string(n);
    if (!r.new_window) ASSERT_TRUE(person_works(answer, r.typed));
    else ASSERT_TRUE(p().eval(spend, page.c_str()).ok);
    const size_t from = events().size();
    ASSERT_TRUE(person_click());
    if (r.typed) {
      ASSERT_TRUE(answer_question());
    }
    EXPECT_TRUE(wait_until([&] { return opened(url) == 1; }, waits::kStepMs)) << opened_dump() << p().diagnostics();
    const std::string form = url.rfind("mailto:", 0) == 0 ? "outside QEL, sent to the system: " + url
                                                          : "outside QEL, sent to browser: " + url;
    EXPECT_TRUE(wait_until([&] { return logged("[belvi] " + form) == 1; }, waits::kStepMs)) << p().diagnostics();
    if (r.new_window) continue;
    // A step of the view itself leaves the page as the person left it: not loaded again, their answer and
    // the page's own state still there, and the person asked nothing more.
    EXPECT_TRUE(kept(answer, r.typed)) << p().eval("[window.__kept, document.getElementById('answer') && "
                                          "document.getElementById('answer').value]", page.c_str()).value.dump();
    EXPECT_FALSE(wait_until([&] { return question().has_value(); }, 1500)) << "asked again";
    if (question()) {
      ASSERT_TRUE(answer_question());
    }
    EXPECT_FALSE(playground_loading_since(from)) << events().dump();
    ASSERT_TRUE(p().eval(spend, page.c_str()).ok);
  }
  EXPECT_EQ(opened(after_field), 0u) << opened_dump();
  {
    // A pop-up of the app the person leaves by a link in it.
    SCOPED_TRACE("pop-up");
    const std::string url = "https://www.example.org/person-popup";
    const std::string popup = Provider::url("belvi", "/t/popup?person");
    pace();
    ASSERT_TRUE(in_page(page, "(window.open(" + json(popup).dump() + "), true)").ok);
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", popup.c_str()).value == "visible"; },
                           waits::kStepMs)) << json(p().pages()).dump();
    ASSERT_TRUE(p().eval("(() => { const a = document.getElementById('leave'); a.href = " + json(url).dump() +
                         "; a.style = 'position:fixed;inset:0;display:block;background:#8c8'; return true; })()",
                         popup.c_str()).ok);
    ASSERT_TRUE(click_popup());
    EXPECT_TRUE(wait_until([&] { return opened(url) == 1; }, waits::kStepMs)) << opened_dump() << p().diagnostics();
    EXPECT_TRUE(wait_until([&] { return !p().wait_for_page(popup, 200); }, waits::kStepMs)) << json(p().pages()).dump();
  }
  // Whatever was told sent was sent.
  const QByteArray out = p().standard_output();
  for (const QByteArray& line : out.split('\n')) {
    const qsizetype at = line.indexOf("outside QEL, sent to browser: ");
    if (at < 0) continue;
    const std::string url = line.mid(at + 30).trimmed().toStdString();
    EXPECT_GE(opened(url), 1u) << url << " " << opened_dump();
  }
}

// The person's click leads the one step it led, and where it landed: a click on a link in a third party's
// frame inside the person's own pop-up goes out, while the page's own step a few seconds after a click that
// led one is the page's, stopped as its own are now.
TEST_F(HandOvers, AClickLeadsTheStepItLedAndNoLaterOne) {
  // The page has sent its view out by itself first: what it does alone is stopped for a while now.
  ASSERT_TRUE(p().eval("(setTimeout(() => { location.href = 'https://www.example.org/left'; }, 0), true)", page.c_str()).ok);
  ASSERT_TRUE(wait_until([&] { return opened("https://www.example.org/left") == 1; }, waits::kStepMs)) << opened_dump();
  {
    SCOPED_TRACE("the page's step 3 s after one the press led");
    const std::string pressed = "https://www.example.org/pressed", after = "https://www.example.org/three-seconds-later";
    // Within the engine's activation of that click, the page also opens another app's page in a new window.
    const std::string corra = Provider::url("corra", "/t/other?borrowed");
    const std::string js = "const b = W(document.createElement('button'));"
                           " b.onpointerdown = () => { location.href = U; setTimeout(() => { window.__later = true;"
                           " window.open(" + json(corra).dump() + ");"
                           " location.href = U.replace('pressed', 'three-seconds-later'); }, 3000); };";
    const Route r{"press", js.c_str(), false};
    ASSERT_TRUE(arm(r, pressed));
    const size_t from = events().size();
    ASSERT_TRUE(person_click());
    EXPECT_TRUE(wait_until([&] { return opened(pressed) == 1; }, waits::kStepMs)) << opened_dump();
    ASSERT_TRUE(wait_until([&] { return p().eval("window.__later === true", page.c_str()).value == true; }, waits::kStepMs));
    // The person's next link out: once it is out, the page's steps before it have been judged.
    const std::string judged = "https://www.example.org/judged";
    ASSERT_TRUE(arm(kRoutes[3], judged));
    ASSERT_TRUE(person_click());
    ASSERT_TRUE(wait_until([&] { return opened(judged) == 1; }, waits::kStepMs)) << opened_dump() << p().diagnostics();
    EXPECT_EQ(opened(after), 0u) << opened_dump();
    const json all = events();
    for (size_t i = from; i < all.size(); ++i) EXPECT_NE(all[i]["event"], "qel://active") << all[i].dump();
  }
  {
    SCOPED_TRACE("a third party's link in the person's pop-up");
    const std::string url = "https://www.example.org/from-the-frame";
    const std::string popup = Provider::url("belvi", "/t/popup?framed");
    pace();
    ASSERT_TRUE(in_page(page, "(window.open(" + json(popup).dump() + "), true)").ok);
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", popup.c_str()).value == "visible"; },
                           waits::kStepMs)) << json(p().pages()).dump();
    ASSERT_TRUE(p().eval("new Promise(r => { const f = document.createElement('iframe');"
                         " f.src = 'https://www.example.org/widget?to=' + encodeURIComponent(" + json(url).dump() + ");"
                         " f.style = 'position:fixed;inset:0;width:100%;height:100%;border:0;z-index:9999';"
                         " f.onload = () => r(true); document.body.append(f); })", popup.c_str()).ok);
    ASSERT_TRUE(click_popup());
    EXPECT_TRUE(wait_until([&] { return opened(url) == 1; }, waits::kStepMs)) << opened_dump() << p().diagnostics();
  }
}

// What the page does alone, by every route and then in a generated mix of routes, timings and the person's
// own new windows: one hand-over a minute for the view and its pop-ups together, the stop logged once a
// minute of trying, and each of the person's windows out all the same.
TEST_F(HandOvers, WhatThePageDoesAloneGoesOutOnceAMinute) {
  const auto started = std::chrono::steady_clock::now();
  const qsizetype log_from = p().standard_output().size();
  std::vector<std::string> page_urls, person_urls;
  int n = 0;
  // The person's own window, each one waited for at the opener.
  const auto person_window = [&](const Route& r) {
    const std::string url = address(r, "person-" + std::to_string(n++));
    person_urls.push_back(url);
    ASSERT_TRUE(arm(r, url));
    ASSERT_TRUE(person_click());
    ASSERT_TRUE(wait_until([&] { return opened(url) == 1; }, waits::kStepMs)) << opened_dump() << p().diagnostics();
  };
  const auto alone = [&](const Route& r) {
    const std::string url = address(r, "page-" + std::to_string(n++));
    page_urls.push_back(url);
    ASSERT_TRUE(arm(r, url));
    ASSERT_TRUE(page_alone());
  };
  // A pop-up of the app, sent outside by its opener.
  const auto popup_sent_out = [&] {
    const std::string url = "https://www.example.org/page-" + std::to_string(n++);
    page_urls.push_back(url);
    ASSERT_TRUE(wait_until([&] { return p().eval("document.readyState === 'complete'", page.c_str()).value == true; },
                           waits::kStepMs));
    const std::string popup = Provider::url("belvi", "/t/popup?" + std::to_string(n));
    // Opened for the person; sent out by its opener alone.
    pace();
    ASSERT_TRUE(in_page(page, "(window.__popup = window.open(" + json(popup).dump() + "), true)").ok);
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", popup.c_str()).value == "visible"; },
                           waits::kStepMs)) << json(p().pages()).dump();
    ASSERT_TRUE(p().eval("(window.__popup.location.href = " + json(url).dump() + ", true)", page.c_str()).ok);
    ASSERT_TRUE(wait_until([&] { return !p().wait_for_page(popup, 200); }, waits::kStepMs)) << json(p().pages()).dump();
  };

  // The table: each route once by the page alone, the person's window after each, by which the page's step
  // has been judged.
  const Route* windows[] = {&kRoutes[0], &kRoutes[1], &kRoutes[2]};
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    if (r.page) alone(r);
    person_window(*windows[n % 3]);
  }
  {
    SCOPED_TRACE("pop-up sent out");
    popup_sent_out();
    person_window(*windows[n % 3]);
  }
  // Generated mixes: the page's routes with no pause, or a moment apart, and the person's windows among them.
  std::mt19937 gen(35);
  for (int step = 0; step < 14; ++step) {
    const unsigned pick = gen() % (std::size(kRoutes) + 4);
    SCOPED_TRACE("step " + std::to_string(step) + ": " + std::to_string(pick));
    if (pick < std::size(kRoutes) && kRoutes[pick].page) alone(kRoutes[pick]);
    else if (pick < std::size(kRoutes)) person_window(*windows[pick % 3]);
    else if (pick == std::size(kRoutes)) popup_sent_out();
    else person_window(*windows[pick % 3]);
    if (HasFatalFailure()) return;
    if (gen() % 2) wait_until([] { return false; }, static_cast<int>(gen() % 1500));
  }
  // Whatever the page did last has been judged by the time the person's next window is out.
  person_window(kRoutes[0]);
  ASSERT_TRUE(p().invoke("shell_info", json::object()).ok);

  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started).count();
  size_t page_out = 0;
  for (const std::string& url : page_urls) page_out += opened(url);
  EXPECT_GE(page_out, 1u) << opened_dump();
  EXPECT_LE(page_out, static_cast<size_t>(1 + minutes)) << opened_dump();
  for (const std::string& url : person_urls) EXPECT_EQ(opened(url), 1u) << url << " " << opened_dump();
  const QByteArray since = p().standard_output().mid(log_from);
  const qsizetype stops = since.count("[belvi] keeps leaving for ");
  EXPECT_GE(stops, 1) << since.toStdString();
  EXPECT_LE(stops, 1 + minutes) << since.toStdString();
  // Only what the opener was given is told sent.
  for (const QByteArray& line : since.split('\n')) {
    const qsizetype at = line.indexOf("outside QEL, sent to browser: ");
    if (at < 0) continue;
    const std::string url = line.mid(at + 30).trimmed().toStdString();
    EXPECT_EQ(opened(url), 1u) << url << " " << opened_dump();
  }
  // No outside site was asked.
  for (const auto& q : provider.requests()) EXPECT_NE(q["host"], "www.example.org") << q.dump();
}

}  // namespace
}  // namespace e2e
