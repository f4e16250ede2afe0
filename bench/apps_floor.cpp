// The floor for the hosted apps' memory: a bare QApplication with five
// QWebEngineViews in one window (the UI page from the embedded files and the
// four apps' start pages), on one named persistent profile like the program's.
// Prints "ready" once every page has loaded, then runs until ended.
//
// Usage: bench_apps_floor <url>... [--webEngineArgs ...]

#include <QApplication>
#include <QBuffer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <cstdio>

#include "framework/app.h"
#include "framework/assets.h"
#include "manifest/context.h"

namespace {

class AssetHandler : public QWebEngineUrlSchemeHandler {
 public:
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    auto served = fw::asset_resolve(qel::manifest::embedded_assets(), job->requestUrl().path(QUrl::FullyDecoded));
    if (!served) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(served->bytes);
    job->reply(served->mime, buffer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fw::register_asset_scheme(QString::fromLatin1(qel::manifest::kAssetScheme.data(), qel::manifest::kAssetScheme.size()));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication qapp(argc, argv);
  // The same rendering path as the program's.
  fw::choose_rendering();
  QStringList urls;
  for (const QString& a : QApplication::arguments().mid(1)) {
    if (a == "--webEngineArgs") break;
    urls << a;
  }
  auto* profile = new QWebEngineProfile(QStringLiteral("webview"));
  profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  AssetHandler handler;
  profile->installUrlSchemeHandler(QByteArray(qel::manifest::kAssetScheme.data(), qel::manifest::kAssetScheme.size()),
                                   &handler);

  QWidget window;
  window.resize(1320, 840);
  int pending = 1 + int(urls.size());
  std::vector<QWebEngineView*> views;
  const auto add = [&](const QUrl& url, bool visible) {
    auto* view = new QWebEngineView(&window);
    view->setPage(new QWebEnginePage(profile, view));
    view->setGeometry(0, 0, 1320, 840);
    view->setVisible(visible);
    QObject::connect(view->page(), &QWebEnginePage::loadFinished, [&pending](bool ok) {
      if (!ok) std::fprintf(stderr, "a page failed to load\n");
      if (--pending == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
    });
    view->setUrl(url);
    views.push_back(view);
  };
  add(QUrl("qel://localhost/index.html"), true);
  for (int i = 0; i < urls.size(); ++i) add(QUrl(urls[i]), i == urls.size() - 1);
  window.show();
  const int code = qapp.exec();
  for (QWebEngineView* v : views) delete v;
  delete profile;
  return code;
}
