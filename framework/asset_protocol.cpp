/*
 * Answers requests on the app's custom scheme. A request for another host, or made while the app
 * has no asset table, fails as not found. Otherwise the app's served() lookup is tried first and
 * its bytes go out unchanged, and only then the compiled-in table, whose HTML pages get the policy
 * with their own script hashes. Each body sits in a QBuffer parented to the job, so it is freed
 * with the job.
 */
#include "framework/asset_protocol.h"

#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>

#include "framework/app.h"

namespace fw {

namespace {

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(App& app, QObject* parent) : QWebEngineUrlSchemeHandler(parent), app_(app) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (url.host() != app_.config().asset_host || !app_.assets()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    if (auto made = app_.served(url.path(QUrl::FullyDecoded))) {
      auto* buffer = new QBuffer(job);
      buffer->setData(made->first);
      job->reply(made->second, buffer);
      return;
    }
    auto served = asset_resolve(*app_.assets(), url.path(QUrl::FullyDecoded));
    if (!served) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QByteArray bytes = std::move(served->bytes);
    if (served->mime == "text/html") {
      // Qt's scheme handlers cannot set response headers: the policy goes in as a meta tag.
      bytes = inject_csp_meta(bytes, csp_text(app_.config().csp, asset_script_hashes(*app_.assets(), served->key)));
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(bytes);
    job->reply(served->mime, buffer);
  }

 private:
  App& app_;
};

}  // namespace

void install_asset_protocol(App& app) {
  // Parented to the profile, which then owns and deletes it.
  auto* handler = new AssetSchemeHandler(app, app.profile());
  app.profile()->installUrlSchemeHandler(app.config().asset_scheme.toLatin1(), handler);
}

}  // namespace fw
