// The engine's floor: a bare QApplication and one QWebEngineView loading the
// same page from the same embedded files on the same custom scheme. No
// framework: default profile, no bridge, no page policy, no other windows.

#include <QApplication>
#include <QBuffer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "bench/bench_util.h"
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
  AssetHandler handler;
  QWebEngineProfile::defaultProfile()->installUrlSchemeHandler(QByteArray(qel::manifest::kAssetScheme.data(), qel::manifest::kAssetScheme.size()), &handler);
  QWebEngineView view;
  QObject::connect(view.page(), &QWebEnginePage::loadFinished, [](bool ok) { bench::report_loaded(ok); });
  view.resize(1320, 840);
  view.show();
  view.setUrl(QUrl("qel://localhost/index.html"));
  return qapp.exec();
}
