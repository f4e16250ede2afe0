// A pop-up waiting hidden for its page, on virtual time, opened from an app's view made the program's way:
// what the person opened it for is waited for while its server has not answered, up to a bound; what the
// page opens by itself, and a load the page sends it to later, end with the pop-up's time.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "framework/clock.h"
#include "framework/window.h"
#include "harness.h"
#include "src/popups.h"
#include "src/registry.h"
#include "src/webviews.h"

using it::app;

namespace {

const QString kSilent = QStringLiteral("https://") + QLatin1String(it::kSilentHost);

// A left click in the middle of the view, as the windowing system hands it over.
void click(fw::WebView* v) {
  QWidget* target = v->view()->focusProxy() ? v->view()->focusProxy() : v->view();
  const QPointF local(target->width() / 2, target->height() / 2);
  const QPointF global(target->mapToGlobal(local.toPoint()));
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &release);
}

class PopUpHold : public ::testing::Test {
 protected:
  void SetUp() override {
    fw::set_clock(&clock_);
    qel::webviews::close_sso_app_webviews(app());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto& shell = qel::webviews::shell_state(app());
    qel::webviews::spawn_app_webview(app(), *qel::registry::app_by_key(shell.apps, "belvi"), QUrl("about:blank"));
    ASSERT_TRUE(it::wait_until([&] { return (belvi = app().get_webview("app-belvi")) != nullptr; }));
    ASSERT_TRUE(it::wait_until([&] { return it::eval(belvi, "document.readyState").toString() == "complete"; }));
    belvi->show();
    // A button over the whole page runs the step the test gives it, once, on the person's click.
    it::eval(belvi, "document.body.innerHTML = '<button id=\"go\" style=\"position:fixed;inset:0;width:100%;"
                    "height:100%\">go</button>'; window.__w = {};"
                    " document.getElementById('go').onclick = () => { if (!window.__clicked) { window.__clicked = true;"
                    " window.__act(); } }; true");
  }
  void TearDown() override {
    clock_.advance(600'000);
    it::wait_until([] { return false; }, 300);
    fw::set_clock(nullptr);
    qel::webviews::close_app_popups(app());
    qel::webviews::close_sso_app_webviews(app());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The step done by the person's click in the page; a click before the view has drawn is lost, so it clicks
  // again until the page has one.
  bool person_does(const QString& js) {
    it::eval(belvi, "window.__clicked = false; window.__act = () => { " + js + " }; true");
    return it::wait_until([&] {
      if (it::eval(belvi, "window.__clicked").toBool()) return true;
      click(belvi);
      return it::wait_until([&] { return it::eval(belvi, "window.__clicked").toBool(); }, 500);
    });
  }
  // Which of the case's windows are closed, in the order of the cases.
  QString closed(const std::vector<QString>& tags) {
    QStringList js;
    for (const QString& t : tags) js << "window.__w['" + t + "'].closed";
    return it::eval(belvi, "JSON.stringify([" + js.join(',') + "])").toString();
  }

  fw::VirtualClock clock_;
  fw::WebView* belvi = nullptr;
};

TEST_F(PopUpHold, OnlyThePersonsOwnRequestIsWaitedForAndNotForEver) {
  struct Case {
    const char* tag;
    bool person;     // opened by the person's click; else by the page alone
    QString js;      // sets window.__w[tag]
    bool kept;       // still waiting once the pop-up's time is up
  };
  const Case cases[] = {
      {"asked", true, "window.__w.asked = window.open('" + kSilent + "/asked');", true},
      {"by-itself", false, "window.__w['by-itself'] = window.open('" + kSilent + "/by-itself');", false},
      {"stepped", true, "const w = window.open('" + kSilent + "/stepped'); w.location.href = '" + kSilent +
                            "/stepped-on'; window.__w.stepped = w;", false},
      {"blank", true, "const w = window.open('about:blank'); w.document.write('<p>written</p>'); window.__w.blank = w;",
       false},
  };
  // What closed() reads once the pop-ups' time is up, and once the person's request has had its time too.
  QStringList timed_out, all_closed;
  for (const Case& c : cases) timed_out << (c.kept ? "false" : "true"), all_closed << "true";
  const QString after_time = "[" + timed_out.join(',') + "]", at_the_end = "[" + all_closed.join(',') + "]";
  // The engine gives up on the silent server after 30 s of real time: everything here happens well before.
  std::vector<QString> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    tags.push_back(c.tag);
    if (c.person) ASSERT_TRUE(person_does(c.js));
    else it::eval(belvi, "(() => { " + c.js + " return true; })()");
    ASSERT_TRUE(it::wait_until([&] { return it::eval(belvi, "!!window.__w['" + QString(c.tag) + "']").toBool(); }));
  }
  // The program has seen the page send the person's window on (the address the engine shows changes only
  // once a document comes).
  ASSERT_TRUE(it::wait_until([&] {
    for (fw::Window* w : app().windows())
      if (fw::WebView* v = app().get_webview(w->label()); v && w->label().startsWith(QLatin1String("popup-")))
        if (w->widget()->windowTitle() == kSilent + "/stepped" && !qel::popups::persons_step(*v)) return true;
    return false;
  }));
  EXPECT_EQ(closed(tags), "[false,false,false,false]");  // nothing has ended yet

  clock_.advance(30'000);
  ASSERT_TRUE(it::wait_until([&] { return closed(tags) == after_time; })) << closed(tags).toStdString();
  clock_.advance(269'999);
  it::wait_until([] { return false; }, 300);
  EXPECT_EQ(closed(tags), after_time);
  // Not for ever: the person's request ends too, and the log tells why.
  clock_.advance(1);
  EXPECT_TRUE(it::wait_until([&] { return closed(tags) == at_the_end; })) << closed(tags).toStdString();
  EXPECT_TRUE(it::log_text().contains("popup for " + kSilent + "/asked failed: no answer in 300 s"));
}

}  // namespace
