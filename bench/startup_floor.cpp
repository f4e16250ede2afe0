// The engine's floor: a bare QApplication and one QWebEngineView with a named,
// persistent profile (the program's kind, so warm and cold starts mean the same
// on both sides), loading the same page from the same embedded files on the same
// custom scheme. No framework: a stub bridge answers the page's start-up calls
// in the page itself, so it paints the same title bar; no page policy, no other
// windows.
//
// BENCH_PAGE=empty loads a page holding one word instead; BENCH_STAY keeps it
// running after the paint. BENCH_APP_PAGES also opens, after the paint, the
// hosted pages the program opens as it starts, on a second profile (the
// program keeps web content apart from its own pages), the first one shown,
// so that a weighing compares the same pages.

#include <QApplication>
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "bench/first_paint.h"
#include "bench/shell_loaded.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "manifest/context.h"
#include "src/commands.h"
#include "src/registry.h"
#include "src/webviews.h"

namespace {

const QByteArray kEmptyPage = "<!doctype html><meta charset=utf-8><title>QEL</title><p>QEL</p>";

class AssetHandler : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QString path = job->requestUrl().path(QUrl::FullyDecoded);
    auto* buffer = new QBuffer(job);
    if (path == "/empty.html") {
      buffer->setData(kEmptyPage);
      job->reply("text/html", buffer);
      return;
    }
    auto served = fw::asset_resolve(qel::manifest::embedded_assets(), path);
    if (!served) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    buffer->setData(served->bytes);
    job->reply(served->mime, buffer);
  }
};

// Answers what the page asks at start-up as a fresh profile would: the same
// shell_info text, an empty settings store, subscriptions; other commands are
// unknown, as unbuilt ones are in the program.
QString stub_bridge() {
  const char* engine = qWebEngineChromiumVersion();
  const std::string info = qel::commands::shell_info_json(qel::registry::build_registry(), QSysInfo::kernelType().toStdString(),
                                                          engine ? engine : "", !qel::manifest::trimmed_update_key().empty())
                               .dump();
  return QStringLiteral(R"((function () {
  var info = %1;
  var next = 1;
  var answers = {
    'shell_info': function () { return info; },
    'plugin:store|load': function () { return 1; },
    'plugin:store|get': function () { return [null, false]; },
    'plugin:store|set': function () { return null; },
    'plugin:event|listen': function () { return next++; },
    'plugin:event|unlisten': function () { return null; },
    'set_insets': function (a) { window.__benchInsets = a; return null; },
    'set_covered': function () { return null; }
  };
  function invoke(cmd, args) {
    var answer = answers[cmd];
    return answer ? Promise.resolve(answer(args)) : Promise.reject('Command ' + cmd + ' not found');
  }
  window.__webview__ = {
    invoke: invoke,
    listen: function (event, cb) { return invoke('plugin:event|listen', { event: event }); },
    unlisten: function (event, id) { return invoke('plugin:event|unlisten', { event: event, eventId: id }).then(function () {}); }
  };
})();)")
      .arg(QString::fromStdString(info));
}

// The first app at its start page and the others at their sign-in page, as
// the program opens them with a signed-in first app.
std::vector<QUrl> app_pages() {
  const auto apps = qel::registry::build_registry();
  std::vector<QUrl> pages;
  for (const auto& row : apps) {
    auto authorize = qel::registry::authorize_url(apps, row);
    pages.push_back(authorize ? *authorize : qel::registry::app_start_url(row));
  }
  return pages;
}

// The first one shows in the app area the page's insets leave, as the
// program shows the app it opened.
void open_app_pages(QWebEngineView* shell) {
  shell->page()->runJavaScript(QStringLiteral("JSON.stringify(window.__benchInsets || {})"), 0, [shell](const QVariant& v) {
    const QJsonObject in = QJsonDocument::fromJson(v.toString().toUtf8()).object();
    qel::webviews::Insets insets{in["left"].toDouble(), in["top"].toDouble(), in["right"].toDouble(), in["bottom"].toDouble()};
    const QRect area = qel::webviews::app_area(QSizeF(shell->size()), insets, false).toRect();
    auto* content = new QWebEngineProfile(QStringLiteral("content"), shell);
    bool first = true;
    for (const QUrl& url : app_pages()) {
      auto* view = new QWebEngineView(shell);
      view->setPage(new QWebEnginePage(content, view));
      view->setGeometry(area);
      view->setVisible(first);
      view->setUrl(url);
      first = false;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bool empty = qgetenv("BENCH_PAGE") == "empty";
  const bool stay = std::getenv("BENCH_STAY") != nullptr;
  const bool app_pages = std::getenv("BENCH_APP_PAGES") != nullptr;
  // Hosted pages must not reach the provider's real hosts.
  std::vector<char*> args = bench::loopback_only(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  fw::register_asset_scheme(QString::fromLatin1(qel::manifest::kAssetScheme.data(), qel::manifest::kAssetScheme.size()));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qapp(count, args.data());
  // The same rendering path as the program's.
  fw::choose_rendering();
  auto* profile = new QWebEngineProfile(QStringLiteral("webview"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  AssetHandler handler;
  profile->installUrlSchemeHandler(QByteArray(qel::manifest::kAssetScheme.data(), qel::manifest::kAssetScheme.size()), &handler);
  QWebEngineView view;
  auto* page = new QWebEnginePage(profile, &view);
  view.setPage(page);
  if (!empty) {
    QWebEngineScript script;
    script.setName(QStringLiteral("bench-stub-bridge"));
    script.setSourceCode(stub_bridge());
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);
  }
  view.resize(1320, 840);
  view.show();
  view.setUrl(QUrl(empty ? "qel://localhost/empty.html" : "qel://localhost/index.html"));
  bench::when_first_painted(
      page, empty ? QString() : QStringLiteral(".titlebar"),
      [stay, app_pages, &view](double at) {
        bench::print_paint(at);
        if (!stay) bench::leave();
        if (app_pages) open_app_pages(&view);
      },
      bench::die);
  return qapp.exec();
}
