// What a hosted page's window.open may open: targets the program refuses open
// nothing, and no target, however odd, brings the program down. A pop-up shows
// once its own page is in it, closes when it has none to show, and passes: its
// place is never kept for the next run. What a page hands over goes through the
// same few per app as its windows.

#include "apps_fixture.h"
#include "screen.h"

#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <csignal>
#include <set>

namespace e2e {
namespace {

using nlohmann::json;

class PopUpTargets : public AppsTest {
 protected:
  size_t count(const std::string& url) {
    size_t n = 0;
    for (const std::string& u : p().pages()) n += u == url;
    return n;
  }
  // Pages that can only be pop-ups here: blank or written ones and the test pages they open. App
  // views show the playground and the apps' own pages.
  std::vector<std::string> popup_pages() {
    std::vector<std::string> out;
    for (const std::string& u : p().pages())
      if (u.empty() || u.rfind("about:", 0) == 0 ||
          (u.find("/t/") != std::string::npos && u.find("/t/playground") == std::string::npos))
        out.push_back(u);
    return out;
  }
  ::testing::AssertionResult no_popup_left(int timeout_ms) {
    if (wait_until([&] { return popup_pages().empty(); }, timeout_ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pop-ups left: " << json(popup_pages()).dump();
  }
  // Whether the program logged that line since it started.
  bool logged(const char* text) { return p().standard_output().contains(text); }
  // The program still runs and its UI answers.
  ::testing::AssertionResult alive() {
    if (!p().running()) return ::testing::AssertionFailure() << "the program ended\n" << p().diagnostics();
    Reply r = p().eval("1 + 1");
    if (!r.ok || r.value != 2) return ::testing::AssertionFailure() << "the UI does not answer: " << r.error;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(PopUpTargets, RefusedTargetsOpenNothing) {
  const std::string page = playground("belvi");
  const char* refused[] = {
      R"(window.open('javascript:"x"'))",
      R"(window.open('javascript:"x"', '_blank', 'width=300,height=200'))",
      R"(window.open('javascript:void(0)'))",
      R"(window.open('data:text/html,<p>hi</p>'))",
      R"(window.open('file:///etc/passwd'))",
  };
  // Pages other than the program's own and the apps': what a refused window would show.
  const auto stray_pages = [&] {
    std::vector<std::string> v;
    for (const std::string& u : p().pages())
      if (u.rfind("https://", 0) != 0 && u.rfind("qel://", 0) != 0) v.push_back(u);
    return v;
  };
  ASSERT_TRUE(stray_pages().empty());
  for (const char* js : refused) {
    SCOPED_TRACE(js);
    Reply r = in_page(page, "(window.__refused = " + std::string(js) + ", true)");
    ASSERT_TRUE(r.ok) << r.error;
    // The program has answered the request once the window is closed to the page (or never given).
    EXPECT_TRUE(wait_until([&] { return in_page(page, "!window.__refused || window.__refused.closed").value == true; },
                           20000));
    ASSERT_TRUE(alive());
    EXPECT_EQ(stray_pages(), std::vector<std::string>{});
  }
  // None of them reached the system opener either.
  EXPECT_TRUE(home.opened().empty());
}

// about:blank first, then the page goes on: what the page moves to decides.
TEST_F(PopUpTargets, ABlankPopUpFollowsWhereItGoes) {
  const std::string page = playground("belvi");
  const std::string own = Provider::url("belvi", "/t/popup");
  const std::string other = Provider::url("corra", "/t/other");
  const std::string outside = "https://www.example.org/blank";
  auto open_then = [&](const std::string& url) {
    return in_page(page, "(() => { const w = window.open('about:blank'); w.location.href = " + json(url).dump() +
                             "; return true; })()");
  };

  ASSERT_TRUE(open_then(own).ok);
  ASSERT_TRUE(wait_until([&] { return count(own) == 1; }, 15000)) << json(p().pages()).dump();
  EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", own.c_str()).value == "visible"; }, 10000));

  ASSERT_TRUE(open_then(other).ok);
  EXPECT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == other; }))
      << events().dump();
  EXPECT_TRUE(wait_for_event("qel://active", [](const json& v) { return v == json{{"key", "corra"}}; }));

  ASSERT_TRUE(open_then(outside).ok);
  ASSERT_TRUE(wait_until([&] { return !home.opened().empty(); }, 10000));
  EXPECT_EQ(home.opened().back(), QStringList{QString::fromStdString(outside)});

  // Only the pop-up of Belvi's own page is left; nothing shows the other pages.
  EXPECT_TRUE(wait_until([&] { return count("about:blank") == 0; }, 10000)) << json(p().pages()).dump();
  for (const std::string& u : p().pages()) EXPECT_EQ(u.find("example.org"), std::string::npos) << u;
  EXPECT_EQ(count(own), 1u);
  EXPECT_TRUE(alive());
}

// A blob is judged by the origin that made it: a foreign frame inside an app gets no window for its own
// blob page, while the app's own blob opens in a pop-up as its pages do.
TEST_F(PopUpTargets, AForeignFramesBlobGetsNoWindow) {
  const std::string page = playground("belvi");
  Reply r = in_page(page, "(() => { window.__frame = []; window.addEventListener('message', e => window.__frame.push(e.data));"
                          " const f = document.createElement('iframe'); f.src = 'https://www.example.org/frame-blob';"
                          " document.body.append(f); window.__f = f; return true; })()");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(wait_until([&] { return in_page(page, "window.__frame.includes('frame-ready')").value == true; }, waits::kStepMs));
  ASSERT_TRUE(in_page(page, "(window.__f.contentWindow.postMessage('open-blob', '*'), true)").ok);
  ASSERT_TRUE(wait_until([&] { return in_page(page, "window.__frame.includes('blob-opened')").value == true; }, waits::kStepMs));
  // Refused: the frame's window is closed to it, and nothing shows the foreign blob.
  EXPECT_TRUE(wait_until([&] { return in_page(page, "window.__frame.includes('blob-closed')").value == true; }, 20000))
      << json(p().pages()).dump();
  for (const std::string& u : p().pages()) EXPECT_EQ(u.find("blob:https://www.example.org"), std::string::npos) << u;
  EXPECT_TRUE(home.opened().empty());
  // The app's own blob page opens and shows.
  ASSERT_TRUE(in_page(page, "(window.open(URL.createObjectURL(new Blob(['<h1>own blob</h1>'], {type: 'text/html'}))), true)").ok);
  std::optional<std::string> own;
  ASSERT_TRUE((own = p().wait_for_page("blob:https://belvi.velkaro.com/"))) << json(p().pages()).dump();
  EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", own->c_str()).value == "visible"; }, 20000));
  EXPECT_TRUE(alive());
}

// The top-level windows the X server maps from now on, as a watcher on its root sees them.
class MapWatch {
 public:
  bool start() {
    xev_.start("stdbuf", {"-oL", "xev", "-root", "-event", "substructure"});
    return xev_.waitForStarted(5000);
  }
  ~MapWatch() {
    xev_.kill();
    xev_.waitForFinished(3000);
  }
  std::set<unsigned long> mapped() {
    xev_.waitForReadyRead(200);
    text_ += QString::fromLocal8Bit(xev_.readAllStandardOutput());
    std::set<unsigned long> out;
    // A MapNotify's own window is the last one its second line names.
    static const QRegularExpression block(R"(MapNotify event,[^\n]*\n([^\n]*))");
    static const QRegularExpression id(R"(window (0x[0-9a-f]+))");
    for (auto m = block.globalMatch(text_); m.hasNext();) {
      QRegularExpressionMatch last;
      for (auto w = id.globalMatch(m.next().captured(1)); w.hasNext();) last = w.next();
      if (last.hasMatch()) out.insert(last.captured(1).toULong(nullptr, 16));
    }
    return out;
  }

 private:
  QProcess xev_;
  QString text_;
};

// A window whose empty first document its opener writes into is never drawn (the engine crashes
// drawing one), also when the write comes while the page it was opened for is on its way: the write
// may cancel that load, and the window then holds the written first document still. None of these
// is ever mapped; a pop-up that gets its own page is.
TEST_F(PopUpTargets, APopUpItsOpenerWritesIntoIsNeverShown) {
  const std::string page = playground("belvi");
  const std::string own = json(Provider::url("belvi", "/t/popup")).dump();
  const std::string cases[] = {
      "const w = window.open('about:blank'); w.document.write('<p>written</p>'); w.document.body.append('more');",
      "const w = window.open('about:blank'); w.document.write('<p>written</p>'); w.document.close();",
      "const w = window.open(" + own + "); w.document.write('<p>written</p>');",
      "const w = window.open(" + own + "); w.document.write('<p>written</p>'); w.document.close();",
      "const w = window.open(location.href); w.document.write('<p>written</p>'); w.document.close();",
  };
  std::optional<std::string> main_id;
  ASSERT_TRUE(wait_until([&] { return (main_id = window_id(p().pid())).has_value(); }, 10000));
  MapWatch watch;
  ASSERT_TRUE(watch.start());
  // X gives each client ids from a block of its own.
  const unsigned long block = std::stoul(*main_id) >> 21;
  const auto popups_mapped = [&] {
    std::vector<unsigned long> v;
    for (unsigned long w : watch.mapped())
      if ((w >> 21) == block && w != std::stoul(*main_id)) v.push_back(w);
    return v;
  };
  for (const std::string& js : cases) {
    SCOPED_TRACE(js);
    Reply r = in_page(page, "(() => { " + js + " window.__written = w; return true; })()");
    ASSERT_TRUE(r.ok) << r.error;
    // It had its chance to show: its load is over, and with nothing of its own it is gone.
    ASSERT_TRUE(no_popup_left(60000));
    ASSERT_TRUE(alive());
    EXPECT_EQ(popups_mapped(), std::vector<unsigned long>{});
  }
  // Written into and then sent on before the write ended: its own page arrives in a document of its
  // own, and it shows.
  ASSERT_TRUE(in_page(page, "(() => { const w = window.open('about:blank'); w.document.write('a'); w.location.href = " +
                                own + "; w.document.write('b'); return true; })()")
                  .ok);
  EXPECT_TRUE(wait_until([&] { return !popups_mapped().empty(); }, 20000));
  EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", json::parse(own).get<std::string>().c_str()).value == "visible"; }, 20000));
  EXPECT_TRUE(alive());
}

// A pop-up whose request ends without a page of its own to show closes itself, as a browser's empty
// tab does: nothing of it would ever reach the person, yet it kept a window and a renderer.
TEST_F(PopUpTargets, APopUpWithNothingOfItsOwnToShowCloses) {
  const std::string page = playground("belvi");
  const std::string mail = "mailto:office@velkaro.com";
  struct Case {
    const char* name;
    std::string js;        // run in the opener page
    bool held = false;     // its page is held at the server until the pop-up waits for it
    bool download = false;
    bool opener = false;   // hands its target to the system opener
  };
  const Case cases[] = {
      {"a link to an attachment", "const a = document.createElement('a'); a.href = '/t/download/ok'; a.target = '_blank';"
                                  " document.body.append(a); a.click();", false, true},
      {"window.open of an attachment", "window.open('/t/download/ok');", false, true},
      {"an answer with no content", "window.open('/t/empty');"},
      {"a load the opener stops", "const w = window.open('/t/hold'); window.__stop = w;", true},
      {"a held page led to mail", "window.open('/t/hold?to=' + encodeURIComponent('" + mail + "'));", true, false, true},
      {"a blank pop-up written into", "const w = window.open('about:blank'); w.document.write('<p>written</p>');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t downloads = [&] {
      size_t n = 0;
      for (const auto& e : events()) n += e["event"] == "qel://download";
      return n;
    }();
    const size_t opened = home.opened().size();
    if (c.held) ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
    ASSERT_TRUE(in_page(page, "(() => { " + c.js + " return true; })()").ok);
    if (c.held) {
      ASSERT_TRUE(provider.wait_for_request([](const json& r) { return r["path"] == "/t/hold"; }));
      if (c.opener) ASSERT_TRUE(provider.set_state({{"hold_pages", false}}));
      else ASSERT_TRUE(in_page(page, "(window.__stop.stop(), true)").ok);
    }
    if (c.download) {
      EXPECT_TRUE(wait_for_event("qel://download", [&](const json&) {
        size_t n = 0;
        for (const auto& e : events()) n += e["event"] == "qel://download";
        return n > downloads;
      })) << events().dump();
      for (const auto& e : events())
        if (e["event"] == "qel://download") EXPECT_EQ(e["payload"].value("success", false), true) << e.dump();
    }
    if (c.opener) {
      EXPECT_TRUE(wait_until([&] { return home.opened().size() > opened; }, 20000));
      if (home.opened().size() > opened) EXPECT_EQ(home.opened().back(), QStringList{QString::fromStdString(mail)});
    }
    ASSERT_TRUE(no_popup_left(60000));
    ASSERT_TRUE(provider.set_state({{"hold_pages", false}}));
    ASSERT_TRUE(alive());
  }
}

// Pop-ups still waiting for their page are few per app: a page that asks for windows nobody answers
// gets a few hidden windows, not one per request.
TEST_F(PopUpTargets, PopUpsWaitingForTheirPageAreFew) {
  const std::string page = playground("belvi");
  ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
  Reply r = in_page(page, "(() => { window.__held = []; for (let i = 0; i < 5; i++) "
                          "window.__held.push(window.open('/t/hold?n=' + i)); return true; })()");
  ASSERT_TRUE(r.ok) << r.error;
  const auto held_requests = [&] {
    size_t n = 0;
    for (const auto& q : provider.requests()) n += q["path"] == "/t/hold";
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return held_requests() >= 4; }, 20000)) << provider.requests().dump();
  // The program has answered every request once the windows it refused are closed to the page.
  ASSERT_TRUE(wait_until([&] { return in_page(page, "window.__held.filter(w => !w || w.closed).length").value == 1; },
                         20000))
      << in_page(page, "window.__held.map(w => !w || w.closed)").value.dump();
  EXPECT_EQ(held_requests(), 4u);
  // Their pages come: they show, and the page may open pop-ups again.
  ASSERT_TRUE(provider.set_state({{"hold_pages", false}}));
  EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", Provider::url("belvi", "/t/hold?n=0").c_str()).value == "visible"; }, 20000));
  EXPECT_TRUE(alive());
}

// A pop-up shows once its page is there, not only when every part of it has come: an image that
// hangs keeps it from no one.
TEST_F(PopUpTargets, APopUpShowsWhileAPartOfItsPageIsSlow) {
  const std::string page = playground("belvi");
  ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
  ASSERT_TRUE(in_page(page, "(window.open('/t/popup-slow-image'), true)").ok);
  const std::string popup = Provider::url("belvi", "/t/popup-slow-image");
  EXPECT_TRUE(provider.wait_for_request([](const json& q) { return q["path"] == "/t/hold"; }));
  EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", popup.c_str()).value == "visible"; }, 20000))
      << json(p().pages()).dump();
  // The image is still on its way.
  EXPECT_EQ(p().eval("document.readyState", popup.c_str()).value, "interactive");
  ASSERT_TRUE(provider.set_state({{"hold_pages", false}}));
  EXPECT_TRUE(alive());
}

// A pop-up passes: its size and place are never kept for the next run, and what an older run kept
// under a pop-up's label is never put on a new one. A page that writes into a blank pop-up, and one
// that asks for a size and place, get what they ask for in the next run.
TEST_F(PopUpTargets, APopUpIsNeverSavedNorRestored) {
  const std::string page = playground("belvi");
  const std::string own = Provider::url("belvi", "/t/popup");
  ASSERT_TRUE(in_page(page, "(window.open('/t/popup'), true)").ok);
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", own.c_str()).value == "visible"; }, 20000));
  ASSERT_TRUE(p().eval("setTimeout(() => window.close(), 50), true", own.c_str()).ok);
  ASSERT_TRUE(no_popup_left(20000));
  p().send_signal(SIGTERM);
  ASSERT_TRUE(p().wait_for_exit(30000).has_value()) << p().diagnostics();
  const std::optional<QByteArray> text = home.read(".window-state.json");
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->contains("popup-")) << text->toStdString();

  // What an older version kept: two pop-ups, shown, small, at the corner.
  json saved = json::parse(text->toStdString());
  for (const char* label : {"popup-1", "popup-2", "popup-3"})
    saved[label] = {{"width", 520}, {"height", 380}, {"x", 0}, {"y", 0}, {"maximized", false}, {"visible", true},
                    {"decorated", true}, {"fullscreen", false}, {"flags", 63}};
  ASSERT_TRUE(home.write(".window-state.json", QByteArray::fromStdString(saved.dump())));
  program.reset();
  launch();
  const std::string again = playground("belvi");
  Reply r = in_page(again, "(() => { const w = window.open('about:blank'); w.document.write('<p>written</p>');"
                           " window.open('/t/popup?sized', '_blank', 'left=140,top=120,width=300,height=200');"
                           " window.open('/t/popup?plain'); return true; })()");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string sized = Provider::url("belvi", "/t/popup?sized");
  const std::string plain = Provider::url("belvi", "/t/popup?plain");
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", sized.c_str()).value == "visible"; }, 20000));
  ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", plain.c_str()).value == "visible"; }, 20000));
  Reply place;
  EXPECT_TRUE(wait_until([&] { return (place = p().eval("[innerWidth, innerHeight, screenX, screenY]", sized.c_str())).value ==
                                      json::array({300, 200, 140, 120}); }, 10000))
      << place.value.dump();
  Reply size;
  EXPECT_TRUE(wait_until([&] { return (size = p().eval("[innerWidth, innerHeight]", plain.c_str())).value ==
                                      json::array({1000, 760}); }, 10000))
      << size.value.dump();
  // The written one had its chance to show and went without.
  EXPECT_TRUE(wait_until([&] {
    for (const std::string& u : popup_pages())
      if (u.find("/t/popup") == std::string::npos) return false;
    return true;
  }, 60000)) << json(popup_pages()).dump();
  EXPECT_TRUE(alive());
}

// Closing the main window ends a program that keeps no tray once its pop-ups are gone: a pop-up that
// never showed does not keep it running.
TEST_F(PopUpTargets, APopUpThatNeverShowedKeepsNoProgramRunning) {
  program.reset();
  ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false})"));
  launch();
  const std::string page = playground("belvi");
  ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
  ASSERT_TRUE(in_page(page, "(window.open('/t/download/ok'), window.open('/t/hold'), true)").ok);
  ASSERT_TRUE(provider.wait_for_request([](const json& q) { return q["path"] == "/t/hold"; }));
  ASSERT_TRUE(wait_for_event("qel://download", [](const json&) { return true; })) << events().dump();
  ASSERT_TRUE(p().request_close().ok);
  EXPECT_EQ(p().wait_for_exit(60000), 0) << json(p().pages()).dump() << p().diagnostics();
}

// A page's hand-overs to the system (the browser sign-in, the system opener) come from the same few
// per app as its new windows: every way to the browser sign-in is closed while they are spent.
TEST_F(PopUpTargets, HandOversAPageCausesShareItsNewWindowBudget) {
  const std::string page = playground("belvi");
  const std::string google = "'https://accounts.google.com/gsi/select?client_id=x'";
  const std::string idp = "'https://alvik.velkaro.com/desktop/signin'";
  const auto belvi_loads = [&] {
    size_t n = 0;
    for (const auto& e : events()) n += e["event"] == "qel://loaded" && e["payload"].value("url", "") == page;
    return n;
  };
  enum class Done { Windows, ViewBack, GoogleLogged, PopUpGone };
  struct Route {
    const char* name;
    std::string js;  // run in Belvi's page right after its budget is spent
    Done done;       // how the test knows the program has judged it
  } routes[] = {
      // First, while the budget is whole: the pop-up itself is one of the page's windows.
      {"a pop-up led to the Google sign-in page", "window.__popup.location.href = " + google + ";", Done::PopUpGone},
      {"window.open of the Google sign-in page", "window.__w.push(window.open(" + google + "));", Done::Windows},
      {"window.open of Alvik's desktop sign-in page", "window.__w.push(window.open(" + idp + "));", Done::Windows},
      {"the view led to Alvik's desktop sign-in page", "location.href = " + idp + ";", Done::ViewBack},
      {"the view led to the Google sign-in page", "location.href = " + google + ";", Done::GoogleLogged},
  };
  const std::string popup = Provider::url("belvi", "/t/popup");
  int spent = 0;
  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    ASSERT_TRUE(p().wait_for_page(page));
    ASSERT_TRUE(wait_until([&] { return in_page(page, "document.readyState").value == "complete"; }, waits::kStepMs));
    if (route.done == Done::PopUpGone) {
      ASSERT_TRUE(in_page(page, "(window.__popup = window.open('/t/popup'), true)").ok);
      ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", popup.c_str()).value == "visible"; },
                             waits::kStepMs));
    }
    const qsizetype from = p().standard_output().size();
    const size_t loads = belvi_loads();
    // Five windows spend what the page may open for a while; the route comes at once after them.
    Reply r = in_page(page, "(() => { window.__w = []; for (let i = 0; i < 5; i++) window.__w.push(window.open("
                            "'https://www.example.org/spent-" + std::to_string(spent++) + "-' + i)); " + route.js +
                            " return true; })()");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_until([&] { return in_page(page, "window.__w.every(w => !w || w.closed)").value == true; }, 20000));
    switch (route.done) {
      case Done::Windows: break;
      case Done::PopUpGone: ASSERT_TRUE(no_popup_left(20000)); break;
      // The refused step's load ends with the page it had.
      case Done::ViewBack: ASSERT_TRUE(wait_until([&] { return belvi_loads() > loads; }, waits::kStepMs)); break;
      case Done::GoogleLogged:
        ASSERT_TRUE(wait_until([&] { return p().standard_output().mid(from).contains("Google sign-in page"); },
                               waits::kStepMs));
        break;
    }
    // A round trip through the UI thread: whatever the program posted there has run.
    ASSERT_TRUE(p().invoke("shell_info", json::object()).ok);
    const QByteArray since = p().standard_output().mid(from);
    EXPECT_FALSE(since.contains("Browser sign-in:")) << since.toStdString();
  }
}

}  // namespace
}  // namespace e2e
