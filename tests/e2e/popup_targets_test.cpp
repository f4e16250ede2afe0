// What a hosted page's window.open may open: targets the program refuses open
// nothing, and no target, however odd, brings the program down. A pop-up shows
// once its own page is in it, closes when it has none to show, and passes: its
// place is never kept for the next run. What a page hands over goes through the
// same few per app as its windows.

#include "apps_fixture.h"
#include "screen.h"
#include "window_manager.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <random>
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
    // The person opened it: they are told it was not.
    if (std::string(js).find("data:") != std::string::npos) {
      Reply toast;
      EXPECT_TRUE(wait_until([&] {
        toast = p().eval("[...document.querySelectorAll('[role=status]')].map(e => e.textContent).join(' | ')");
        return toast.ok && toast.value.get<std::string>().find("Couldn't open the new window") != std::string::npos;
      }, waits::kStepMs)) << toast.value.dump();
    }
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

// Another app's page moves the person to that app only when the person asked for it. A page by itself, the
// one in front or one in the background, by any route (a new window, a link into one, a pop-up the server or
// its opener sends there), brings no other app to the front and takes no other app's view anywhere: no
// address that app's page would lead to reaches the browser either. Its tries are logged as stopped steps.
TEST_F(PopUpTargets, OnlyThePersonMovesBetweenApps) {
  ASSERT_TRUE(wait_signed_in());
  const std::string corra = playground("corra");
  const std::string dessa = playground("dessa");
  const std::string belvi = playground("belvi");
  const auto other = [](const char* app, const std::string& tag) { return Provider::url(app, "/t/other?" + tag); };
  const auto js_url = [](const std::string& url) { return json(url).dump(); };
  struct Route {
    const char* name;
    const std::string* from;  // the page that does it, by itself
    std::string js;           // pushes what it opened to window.__w
  };
  const Route routes[] = {
      {"window.open", &dessa, "window.__w.push(window.open(" + js_url(other("corra", "direct")) + "));"},
      {"a link into a new window", &dessa,
       "const a = document.createElement('a'); a.href = " + js_url(other("alvik", "link")) +
           "; a.target = '_blank'; document.body.append(a); a.click();"},
      {"a pop-up the server sends there", &dessa,
       "window.__w.push(window.open('/t/redirect?to=' + encodeURIComponent(" + js_url(other("corra", "redirected")) +
           ")));"},
      {"a blank pop-up its opener sends there", &dessa,
       "const w = window.open('about:blank'); w.location.href = " + js_url(other("belvi", "blank")) +
           "; window.__w.push(w);"},
      {"another app's address that leads outside", &belvi,
       "window.__w.push(window.open(" +
           js_url(Provider::url("corra", "/t/redirect?to=https%3A%2F%2Fwww.example.org%2Fthrough-corra")) + "));"},
  };
  for (const std::string* page : {&dessa, &belvi})
    ASSERT_TRUE(wait_until([&] { return p().eval("document.readyState", page->c_str()).value == "complete"; },
                           waits::kStepMs));
  const size_t from = events().size();
  const qsizetype log_from = p().standard_output().size();
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(p().eval("(() => { window.__w = window.__w || []; " + r.js + " return true; })()", r.from->c_str()).ok);
  }
  // Every window the program was asked for is answered: refused, or closed once it was led away.
  for (const std::string* page : {&dessa, &belvi})
    EXPECT_TRUE(wait_until([&] { return p().eval("window.__w.every(w => !w || w.closed)", page->c_str()).value == true; },
                           20000))
        << p().eval("window.__w.map(w => !w || w.closed)", page->c_str()).value.dump();
  // The person's own request, made last, goes through: what came before it has been judged.
  const std::string asked = other("corra", "person");
  ASSERT_TRUE(in_page(belvi, "(window.open(" + js_url(asked) + "), true)").ok);
  ASSERT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == asked; }))
      << events().dump();
  // Until then Belvi stayed in front, and no other app's view went anywhere.
  const json all = events();
  std::vector<std::string> moved;
  for (size_t i = from; i < all.size(); ++i) {
    const json& e = all[i];
    const json& v = e["payload"];
    if (e["event"] == "qel://active" && v != json{{"key", "corra"}}) moved.push_back(e.dump());
    if (e["event"] == "qel://active" && v == json{{"key", "corra"}}) break;
    if (e["event"] == "qel://loading" && v.is_object() && v.value("url", "") != asked) moved.push_back(e.dump());
  }
  EXPECT_EQ(moved, std::vector<std::string>{});
  for (const auto& [key, page] : {std::pair{"dessa", dessa}, std::pair{"belvi", belvi}})
    EXPECT_EQ(last_view_event(events(), key)["payload"].value("url", ""), page) << key;
  for (const QStringList& args : home.opened()) EXPECT_FALSE(args.join(' ').contains("through-corra")) << args.join(' ').toStdString();
  const QByteArray log = p().standard_output().mid(log_from);
  EXPECT_TRUE(log.contains("[dessa] keeps leaving for https://corra.velkaro.com/t/other: stopped")) << log.toStdString();
  EXPECT_TRUE(log.contains("[belvi] keeps leaving for https://corra.velkaro.com/t/redirect: stopped")) << log.toStdString();
  EXPECT_TRUE(alive());
}

// The person's pop-up is theirs for what they asked for and no further: its server's redirect to another
// app takes them there, while a later step of its page (here its opener's, before it shows) moves nobody.
// The person's windows count among the app's windows too: a page that opens its own right after them gets
// only what is left of the few.
TEST_F(PopUpTargets, ThePersonsPopUpIsTheirsOnlyForWhatTheyAsked) {
  ASSERT_TRUE(wait_signed_in());
  const std::string page = playground("belvi");
  const auto visible = [&](const std::string& url) {
    return p().eval("document.visibilityState", url.c_str()).value == "visible";
  };
  {
    SCOPED_TRACE("the person's windows among the app's");
    // Within the budget's period, or it says nothing: tried again on a busy machine.
    bool judged = false;
    for (int attempt = 0; attempt < 3 && !judged; ++attempt) {
      if (attempt > 0) wait_until([] { return false; }, 10500);
      const auto started = std::chrono::steady_clock::now();
      const std::string tag = std::to_string(attempt);
      for (int i = 0; i < 3; ++i) {
        const std::string mine = Provider::url("belvi", "/t/popup?mine-" + tag + "-" + std::to_string(i));
        ASSERT_TRUE(in_page(page, "(window.open(" + json(mine).dump() + "), true)").ok);
        // Shown: no longer waiting for its page, which the page's own windows are bounded by.
        ASSERT_TRUE(wait_until([&] { return visible(mine); }, waits::kStepMs)) << json(p().pages()).dump();
      }
      ASSERT_TRUE(p().eval("(window.__theirs = [0, 1, 2, 3, 4].map(i => window.open('/t/popup?theirs-" + tag +
                           "-' + i)), true)", page.c_str()).ok);
      const std::string prefix = Provider::url("belvi", "/t/popup?theirs-" + tag + "-");
      size_t shown = 0;
      ASSERT_TRUE(wait_until([&] {
        shown = 0;
        for (int i = 0; i < 5; ++i) shown += visible(prefix + std::to_string(i));
        return p().eval("window.__theirs.filter(w => w && !w.closed).length", page.c_str()).value == shown;
      }, 20000)) << json(p().pages()).dump();
      judged = std::chrono::steady_clock::now() - started < std::chrono::seconds(8);
      if (judged) {
        EXPECT_EQ(shown, 2u) << json(p().pages()).dump();
      }
      ASSERT_TRUE(p().eval("(window.__theirs.forEach(w => w && w.close()), true)", page.c_str()).ok);
    }
    EXPECT_TRUE(judged) << "never within the budget's period";
  }
  const size_t from = events().size();
  const qsizetype log_from = p().standard_output().size();
  {
    SCOPED_TRACE("a later step of the person's pop-up");
    ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
    ASSERT_TRUE(in_page(page, "(() => { const w = window.open('about:blank'); w.location.href = '/t/hold?first';"
                              " window.__later = w; return true; })()").ok);
    ASSERT_TRUE(provider.wait_for_request([](const json& q) { return q["path"] == "/t/hold" && q["query"] == "first"; }));
    ASSERT_TRUE(p().eval("(window.__later.location.href = " + json(Provider::url("corra", "/t/other?later")).dump() +
                         ", true)", page.c_str()).ok);
    EXPECT_TRUE(wait_until([&] { return p().eval("window.__later.closed", page.c_str()).value == true; }, 20000));
    ASSERT_TRUE(provider.set_state({{"hold_pages", false}}));
    EXPECT_TRUE(wait_until([&] {
      return p().standard_output().mid(log_from).contains("[belvi] keeps leaving for https://corra.velkaro.com/t/other: stopped");
    }, waits::kStepMs)) << p().standard_output().mid(log_from).toStdString();
  }
  const size_t before_redirect = events().size();
  {
    SCOPED_TRACE("the person's pop-up its server sends to another app");
    const std::string redirected = Provider::url("corra", "/t/other?redirected");
    ASSERT_TRUE(in_page(page, "(window.open('/t/redirect?to=' + encodeURIComponent(" + json(redirected).dump() +
                              ")), true)").ok);
    EXPECT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == redirected; }))
        << events().dump();
    EXPECT_TRUE(wait_for_event("qel://active", [](const json& v) { return v == json{{"key", "corra"}}; }));
  }
  // Nothing moved before the person's redirect.
  const json all = events();
  for (size_t i = from; i < before_redirect && i < all.size(); ++i) {
    EXPECT_NE(all[i]["event"], "qel://active") << all[i].dump();
    const json& v = all[i]["payload"];
    EXPECT_FALSE(all[i]["event"] == "qel://loading" && v.is_object() && v.value("key", "") == "corra") << all[i].dump();
  }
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

// Runs batches of pop-up scripts in the opener, each batch as many as may wait hidden at once, and
// sees to it that none of them is ever drawn: every pop-up of a batch has gone by itself before the
// next starts, the program lives on, and no window of the program but the main one was mapped.
class WrittenPopUps : public PopUpTargets {
 protected:
  void SetUp() override {
    PopUpTargets::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    page_ = playground("belvi");
    ASSERT_TRUE(wait_until([&] { return (main_id_ = window_id(p().pid())).has_value(); }, 10000));
    ASSERT_TRUE(watch_.start());
  }
  std::vector<unsigned long> popups_mapped() {
    std::vector<unsigned long> v;
    // X gives each client ids from a block of its own.
    const unsigned long main = std::stoul(*main_id_);
    for (unsigned long w : watch_.mapped())
      if ((w >> 21) == (main >> 21) && w != main) v.push_back(w);
    return v;
  }
  // Each script opens one pop-up into `w` and may go on asynchronously; held ones ask for a page the
  // provider holds until the batch's scripts have run.
  void run_batches(const std::vector<std::string>& scripts, bool held) {
    constexpr size_t kBatch = 4;  // the pop-ups one app may have waiting for their page
    for (size_t from = 0; from < scripts.size(); from += kBatch) {
      if (held) {
        ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
      }
      std::string js = "(async () => { window.__h = []; window.__done = 0; const runs = [];";
      for (size_t i = from; i < std::min(scripts.size(), from + kBatch); ++i) {
        SCOPED_TRACE(scripts[i]);
        js += " runs.push((async () => { let w = null; try { " + scripts[i] +
              " } catch (e) {} window.__h.push(w); })());";
      }
      js += " await Promise.all(runs); window.__done = 1; return true; })()";
      ASSERT_TRUE(in_page(page_, js).ok);
      ASSERT_TRUE(wait_until([&] { return in_page(page_, "window.__done").value == 1; }, waits::kStepMs));
      if (held) {
        ASSERT_TRUE(provider.set_state({{"hold_pages", false}}));
      }
      // Each had its chance to show: its load is over, and with nothing of its own it is gone.
      EXPECT_TRUE(wait_until([&] { return in_page(page_, "window.__h.every(w => !w || w.closed)").value == true; }, 60000))
          << "batch from " << from << ": " << in_page(page_, "window.__h.map(w => w && w.closed)").value.dump();
      ASSERT_TRUE(alive()) << "batch from " << from;
      ASSERT_EQ(popups_mapped(), std::vector<unsigned long>{}) << "batch from " << from;
    }
  }
  std::string page_;
  std::optional<std::string> main_id_;
  MapWatch watch_;
};

// The history steps a written pop-up can take, from its opener, from its own written page and from a
// frame in that page: the written document then seems to be at an address the pop-up may show, and
// it is still the window's first document, which the engine cannot draw.
TEST_F(WrittenPopUps, NoHistoryStepShowsAWrittenPopUp) {
  const char* steps[] = {"history.pushState(null, '', '/pushed')", "history.replaceState(null, '', '/replaced')",
                         "location.hash = 'x'"};
  struct Order {
    const char* what;
    const char* open;
    bool close;        // the write is ended before the step
    int step;          // index into steps
    bool again;        // a hash step follows
  };
  const Order orders[] = {
      {"blank, pushed", "window.open('about:blank')", true, 0, false},
      {"blank, replaced", "window.open('about:blank')", true, 1, false},
      {"blank, hash", "window.open('about:blank')", true, 2, false},
      {"blank, still being written, pushed, then hash", "window.open('about:blank')", false, 0, true},
      {"held page, pushed", "window.open('/t/hold')", true, 0, false},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.what);
    std::string step = steps[o.step];
    if (o.again) step += "; location.hash = 'y'";
    const std::string end = o.close ? " w.document.close();" : "";
    const std::string quoted = json(step).dump();
    const std::vector<std::string> from = {
        // the opener
        "w = " + std::string(o.open) + "; w.document.write('<p>written</p>');" + end + " w." + steps[o.step] + ";" +
            (o.again ? " w.location.hash = 'y';" : ""),
        // the written page itself
        "w = " + std::string(o.open) + "; w.document.write('<p>written</p><script>' + " + quoted + " + '</scr' + 'ipt>');" + end,
        // a frame in the written page
        "w = " + std::string(o.open) + "; const f = w.document.createElement('iframe'); w.document.write('<p>written</p>');"
        " w.document.body.append(f); f.contentWindow.eval(" + json("parent." + std::string(steps[o.step])).dump() + ");" + end,
    };
    run_batches(from, std::string(o.open).find("hold") != std::string::npos);
    if (HasFatalFailure()) return;
  }
}

// Short runs of what a page may do to a pop-up it opened, in an order drawn at random (the same each
// run): none of them is a page of its own, so none is ever drawn, and the program lives on.
TEST_F(WrittenPopUps, NoOrderOfStepsShowsAWrittenPopUp) {
  const std::vector<std::string> ops = {
      "w.document.write('<p>written</p>');",
      "w.document.close();",
      "w.history.pushState(null, '', '/pushed-' + Math.random());",
      "w.history.replaceState(null, '', '/replaced');",
      "w.location.hash = 'h' + Math.random();",
      "w.location.href = '/t/empty';",
      "w.location.reload();",
      "w.document.write('<script>history.pushState(null, \"\", \"/own\"); location.hash = \"o\"</scr' + 'ipt>');",
      "w.close();",
  };
  std::mt19937 random(30);
  std::vector<std::string> runs;
  for (int n = 0; n < 12; ++n) {
    std::string js = "w = window.open('about:blank');";
    const int length = 3 + static_cast<int>(random() % 5);
    for (int i = 0; i < length; ++i) {
      // Some steps right after the other, some after the engine has had a turn.
      const unsigned wait = random() % 3;
      if (wait) js += " await new Promise(r => setTimeout(r, " + std::to_string(wait * 20) + "));";
      js += " try { " + ops[random() % ops.size()] + " } catch (e) {}";
    }
    runs.push_back(js);
  }
  run_batches(runs, false);
}

// A hidden pop-up has an end that no load moves: one its opener keeps sending to answers with no
// content, and one whose own written script does so, are gone once their time is up. A download of
// its own keeps one until the file is in.
TEST_F(PopUpTargets, AHiddenPopUpCannotBeKeptForEver) {
  const std::string page = playground("belvi");
  ASSERT_TRUE(provider.set_state({{"held_downloads", {"kept"}}}));
  Reply r = in_page(page, R"((() => {
    const a = window.open('about:blank');
    window.__loop = setInterval(() => { try { a.location.href = '/t/empty?n=' + Date.now(); } catch (e) {} }, 2000);
    const b = window.open('about:blank');
    b.document.write('<script>setInterval(() => { location.href = "/t/empty?m=" + Date.now(); }, 2000)</scr' + 'ipt>');
    const c = window.open('/t/dl/named?cd=attachment%3B%20filename%3Dkept.bin&hold=1&tag=kept&repeat=2000');
    window.__kept = [a, b, c];
    return true;
  })())");
  ASSERT_TRUE(r.ok) << r.error;
  // The loops go on while they wait.
  ASSERT_TRUE(provider.wait_for_request([](const json& q) { return q["path"] == "/t/empty" && q.dump().find("m=") != std::string::npos; }));
  EXPECT_TRUE(wait_until([&] { return in_page(page, "window.__kept[0].closed && window.__kept[1].closed").value == true; },
                         60000))
      << in_page(page, "window.__kept.map(w => w.closed)").value.dump();
  // The download's pop-up is still there, waiting for its file.
  EXPECT_EQ(in_page(page, "window.__kept[2].closed").value, false);
  ASSERT_TRUE(provider.set_state({{"held_downloads", json::array()}}));
  EXPECT_TRUE(wait_for_event("qel://download", [](const json& v) { return v.value("success", false); })) << events().dump();
  EXPECT_TRUE(wait_until([&] { return in_page(page, "window.__kept[2].closed").value == true; }, waits::kStepMs));
  ASSERT_TRUE(in_page(page, "(clearInterval(window.__loop), true)").ok);
  EXPECT_TRUE(alive());
}

// What the person opened a pop-up for outlives its hidden end while the server has not answered: a file
// whose answer, or whose rest, comes after that end still arrives. A load the page keeps running in its
// hidden pop-up has no such hold: it ends with its time, whether it followed a blank window or replaced the
// load the person asked for.
TEST_F(PopUpTargets, ThePersonsSlowAnswerOutlivesAHiddenPopUpsEnd) {
  const std::string page = playground("belvi");
  ASSERT_TRUE(provider.set_state({{"held_downloads", {"late-answer", "late-rest"}}, {"hold_pages", true}}));
  const auto file = [](const std::string& tag, const std::string& how) {
    return json("/t/dl/named?repeat=300&tag=" + tag + "&" + how + "=1&cd=" +
                QUrl::toPercentEncoding(QString::fromStdString("attachment; filename=\"" + tag + ".txt\"")).toStdString())
        .dump();
  };
  // Each script runs as a click of the person's would.
  ASSERT_TRUE(in_page(page, "(window.__w = [window.open(" + file("late-answer", "late") + ")], true)").ok);
  ASSERT_TRUE(in_page(page, "(window.__w.push(window.open(" + file("late-rest", "hold") + ")), true)").ok);
  ASSERT_TRUE(in_page(page, "(() => { const w = window.open('about:blank'); w.location.href = '/t/hold?after-blank';"
                            " window.__w.push(w); return true; })()").ok);
  ASSERT_TRUE(in_page(page, "(() => { const w = window.open('/t/hold?asked'); w.location.href = '/t/hold?replaced';"
                            " window.__w.push(w); return true; })()").ok);
  ASSERT_TRUE(provider.wait_for_request([](const json& q) { return q.dump().find("replaced") != std::string::npos; }));
  // Four of the person's windows wait hidden: the next one they open, by a link, is theirs all the same.
  const std::string fifth = Provider::url("belvi", "/t/popup?fifth");
  ASSERT_TRUE(in_page(page, "(() => { const a = document.createElement('a'); a.href = '/t/popup?fifth';"
                            " a.target = '_blank'; document.body.append(a); a.click(); return true; })()").ok);
  EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", fifth.c_str()).value == "visible"; }, 20000))
      << json(p().pages()).dump();
  const auto closed = [&] { return in_page(page, "window.__w.map(w => w.closed)").value; };
  // The page's loads end with their pop-ups' time; the person's two wait on.
  EXPECT_TRUE(wait_until([&] { return in_page(page, "window.__w[2].closed && window.__w[3].closed").value == true; },
                         60000))
      << closed().dump();
  EXPECT_EQ(closed(), json::array({false, false, true, true}));
  ASSERT_TRUE(provider.set_state({{"hold_pages", false}, {"held_downloads", json::array()}}));
  for (const char* tag : {"late-answer", "late-rest"}) {
    SCOPED_TRACE(tag);
    const std::optional<json> done = wait_for_event("qel://download", [&](const json& v) {
      return v["path"].is_string() && v["path"].get<std::string>().find(tag) != std::string::npos;
    });
    ASSERT_TRUE(done) << events().dump() << p().diagnostics();
    EXPECT_EQ(done->value("success", false), true) << done->dump();
    QFile f(QString::fromStdString((*done)["path"].get<std::string>()));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), QByteArray::fromStdString("file " + std::string(tag) + "\n").repeated(300).toStdString());
  }
  // With their files in, they have nothing left to wait for.
  EXPECT_TRUE(wait_until([&] { return in_page(page, "window.__w.every(w => w.closed)").value == true; }, waits::kStepMs))
      << closed().dump();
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
    if (c.held) {
      ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
    }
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
        if (e["event"] == "qel://download") {
          EXPECT_EQ(e["payload"].value("success", false), true) << e.dump();
        }
    }
    if (c.opener) {
      EXPECT_TRUE(wait_until([&] { return home.opened().size() > opened; }, 20000));
      if (home.opened().size() > opened) {
        EXPECT_EQ(home.opened().back(), QStringList{QString::fromStdString(mail)});
      }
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
  // What the older run kept under those labels went when new pop-ups took them: nothing of it is saved again.
  p().send_signal(SIGTERM);
  ASSERT_TRUE(p().wait_for_exit(30000).has_value()) << p().diagnostics();
  const std::optional<QByteArray> after = home.read(".window-state.json");
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->contains("popup-")) << after->toStdString();
}

// A small screen with a window manager that frames windows: the default size of a pop-up is more than
// it can hold.
class PopUpsOnASmallScreen : public OnAManagedDisplay<PopUpTargets> {
 protected:
  PopUpsOnASmallScreen() { display.set_screen(QStringLiteral("1366x768x24")); }
};

// Each pop-up, frame and all, is inside the screen: the default size shrinks to it, and one asked for
// where it would hang off the edge is moved in.
TEST_F(PopUpsOnASmallScreen, APopUpFitsFrameAndAll) {
  const std::string page = playground("belvi");
  ASSERT_TRUE(in_page(page, "(window.open('/t/popup?default'), window.open('/t/popup?edge', '_blank',"
                            " 'left=1000,top=500,width=600,height=400'), true)").ok);
  for (const char* q : {"default", "edge"}) {
    const std::string url = Provider::url("belvi", std::string("/t/popup?") + q);
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", url.c_str()).value == "visible"; }, 20000))
        << q;
  }
  // Where each shown pop-up is, with its frame, as the X server has it.
  const auto outside = [&] {
    std::vector<std::string> out;
    std::string ids;
    if (!xdotool({"search", "--onlyvisible", "--name", "^Pop-up$"}, &ids)) return std::vector<std::string>{"none found"};
    size_t found = 0;
    for (const QString& id : QString::fromStdString(ids).split('\n', Qt::SkipEmptyParts)) {
      // The client area's place on the screen, and the frame's extents around it: left, right, top, bottom.
      QProcess info;
      info.start("xwininfo", {"-id", id});
      info.waitForFinished(waits::kStepMs);
      const QString text = QString::fromLocal8Bit(info.readAllStandardOutput());
      const std::string extents = ManagedDisplay::property(id.toStdString(), "_NET_FRAME_EXTENTS");
      const auto field = [&](const char* name) {
        const QRegularExpressionMatch m = QRegularExpression(QString::fromLatin1(name) + R"(:\s*(-?\d+))").match(text);
        return m.hasMatch() ? std::optional<int>(m.captured(1).toInt()) : std::nullopt;
      };
      static const QRegularExpression numbers(R"((-?\d+))");
      std::vector<int> e;
      const QString et = QString::fromStdString(extents);
      for (auto m = numbers.globalMatch(et.mid(et.indexOf('='))); m.hasNext();) e.push_back(m.next().captured(1).toInt());
      const auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y"), w = field("Width"),
                 h = field("Height");
      if (!x || !y || !w || !h || e.size() < 4) {
        out.push_back(text.toStdString() + extents);
        continue;
      }
      ++found;
      if (*x - e[0] < 0 || *y - e[2] < 0 || *x + *w + e[1] > 1366 || *y + *h + e[3] > 768)
        out.push_back(text.toStdString() + extents);
    }
    if (found != 2) out.push_back("found " + std::to_string(found));
    return out;
  };
  std::vector<std::string> last;
  EXPECT_TRUE(wait_until([&] { return (last = outside()).empty(); }, 10000)) << json(last).dump();
  EXPECT_TRUE(alive());
}

// A pop-up whose load turned into a download goes by itself once the file is in, while one that still
// waits for its page stays; and closing the main window ends a program that keeps no tray: a pop-up
// that never showed does not keep it running.
TEST_F(PopUpTargets, APopUpThatNeverShowedKeepsNoProgramRunning) {
  program.reset();
  ASSERT_TRUE(home.write("settings.json", R"({"keepRunning": false})"));
  launch();
  const std::string page = playground("belvi");
  ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
  ASSERT_TRUE(in_page(page, "(window.__w = [window.open('/t/download/ok'), window.open('/t/hold')], true)").ok);
  ASSERT_TRUE(provider.wait_for_request([](const json& q) { return q["path"] == "/t/hold"; }));
  ASSERT_TRUE(wait_for_event("qel://download", [](const json&) { return true; })) << events().dump();
  EXPECT_TRUE(wait_until([&] { return in_page(page, "window.__w[0].closed").value == true; }, waits::kStepMs));
  EXPECT_EQ(in_page(page, "window.__w[1].closed").value, false);
  ASSERT_TRUE(p().request_close().ok);
  EXPECT_EQ(p().wait_for_exit(60000), 0) << json(p().pages()).dump() << p().diagnostics();
}

// An app that signs itself out signs QEL out of the apps that sign in through it, and their views
// close: a pop-up one of them opened that still waits for its page goes with its opener's view, and
// the page it waited for, when it comes, shows nowhere.
TEST_F(PopUpTargets, AWaitingPopUpGoesWithItsOpenersView) {
  ASSERT_TRUE(wait_signed_in());
  const std::string belvi = playground("belvi");
  ASSERT_TRUE(provider.set_state({{"hold_pages", true}}));
  ASSERT_TRUE(in_page(belvi, "(window.open('/t/hold?goes'), true)").ok);
  ASSERT_TRUE(provider.wait_for_request([&](const json& q) { return q["path"] == "/t/hold"; }));
  ASSERT_FALSE(popup_pages().empty()) << json(p().pages()).dump();
  // Belvi's page signs itself out.
  ASSERT_TRUE(in_page(belvi, "(location.href = '/login', true)").ok);
  ASSERT_TRUE(wait_until([&] { return logged("signed out in the app: signing out of QEL"); }, waits::kStepMs))
      << p().diagnostics();
  // Its view has closed: no page of Belvi is left (the pop-up's own is still on its way).
  ASSERT_TRUE(wait_until([&] {
    for (const std::string& u : p().pages())
      if (u.rfind(Provider::url("belvi", "/"), 0) == 0) return false;
    return true;
  }, waits::kStepMs)) << json(p().pages()).dump();
  ASSERT_TRUE(provider.set_state({{"hold_pages", false}}));
  const std::string goes = Provider::url("belvi", "/t/hold?goes");
  bool shown = false;
  EXPECT_TRUE(wait_until([&] {
    shown = shown || count(goes) > 0;
    return popup_pages().empty();
  }, waits::kStepMs)) << json(p().pages()).dump();
  EXPECT_FALSE(shown);
  EXPECT_TRUE(alive());
}

// A page's hand-overs to the system (the browser sign-in, the system opener) come from the same few
// per app as its new windows: every way to the browser sign-in is closed while they are spent, and the log
// tells of no sign-in that did not start.
TEST_F(PopUpTargets, HandOversAPageCausesShareItsNewWindowBudget) {
  const std::string page = playground("belvi");
  const std::string google = "'https://accounts.google.com/gsi/select?client_id=x'";
  const std::string idp = "'https://alvik.velkaro.com/desktop/signin'";
  const auto belvi_loads = [&] {
    size_t n = 0;
    for (const auto& e : events()) n += e["event"] == "qel://loaded" && e["payload"].value("url", "") == page;
    return n;
  };
  enum class Done { Windows, ViewBack, PopUpGone };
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
      {"the view led to the Google sign-in page", "location.href = " + google + ";", Done::ViewBack},
  };
  // The person's own outside link, once out: the program has judged every step of the view before it. The
  // person's share of a moment may be spent on the windows above: they click again a moment later.
  const auto judged = [&](int n) {
    const std::string prefix = "https://www.example.org/judged-" + std::to_string(n) + "-";
    int tries = 0;
    ASSERT_TRUE(wait_until([&] {
      for (const QStringList& args : home.opened())
        if (args.value(0).startsWith(QString::fromStdString(prefix))) return true;
      const std::string url = prefix + std::to_string(tries++);
      const Reply r = in_page(page, "(() => { const a = document.createElement('a'); a.href = " + json(url).dump() +
                                        "; document.body.append(a); a.click(); a.remove(); return true; })()");
      EXPECT_TRUE(r.ok) << r.error;
      return false;
    }, 20000, 1000)) << p().diagnostics();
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
      case Done::ViewBack:
        ASSERT_TRUE(wait_until([&] { return belvi_loads() > loads; }, waits::kStepMs));
        judged(spent);
        break;
    }
    // A round trip through the UI thread: whatever the program posted there has run.
    ASSERT_TRUE(p().invoke("shell_info", json::object()).ok);
    const QByteArray since = p().standard_output().mid(from);
    EXPECT_FALSE(since.contains("Browser sign-in:")) << since.toStdString();
    // Nothing went to the browser sign-in, and the log says none did.
    EXPECT_FALSE(since.contains("Google sign-in popup")) << since.toStdString();
    EXPECT_FALSE(since.contains("Google sign-in page")) << since.toStdString();
  }
}

}  // namespace
}  // namespace e2e
