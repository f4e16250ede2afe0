/*
 * Builds the program's fixed context: configuration from compiled-in constants, a content security
 * policy, the default window icons, and the access-control manifests and capability.
 * build_context_on_thread runs that build on its own thread with an 8 MiB stack and blocks until
 * it ends. updater_settings and trimmed_update_key expose the compiled-in update settings.
 */
#include "manifest/context.h"

#include <pthread.h>

#include <QImage>
#include <QString>

#include <cstring>

#include <nlohmann/json.hpp>

#include "framework/acl.h"
#include "manifest/permissions.h"
#include "src/registry.h"

// Resources of a static library are initialised by hand, outside any namespace.
static void init_icon_resources() { Q_INIT_RESOURCE(icons); }

namespace qel::manifest {

// Goes through QString so trimming covers Unicode white space, not only ASCII.
std::string trimmed_update_key() {
  return QString::fromUtf8(kUpdaterPubkey.data(), static_cast<qsizetype>(kUpdaterPubkey.size())).trimmed().toStdString();
}

// The {{target}}, {{arch}} and {{current_version}} placeholders stay as literal text in the
// endpoint.
nlohmann::json updater_settings() {
  return {{"endpoints", {std::string(kApiOrigin) + "/desktop/update/{{target}}/{{arch}}/{{current_version}}"}},
          {"pubkey", std::string(kUpdaterPubkey)}};
}

fw::Context build_generated_context(const fw::AssetTable& assets, std::string* icon_error) {
  fw::Context ctx;
  ctx.config.product_name = QString::fromUtf8(kProductName.data(), kProductName.size());
  ctx.config.version = QString::fromUtf8(kVersion.data(), kVersion.size());
  ctx.config.identifier = QString::fromUtf8(kIdentifier.data(), kIdentifier.size());
  ctx.config.asset_scheme = QString::fromUtf8(kAssetScheme.data(), kAssetScheme.size());
  ctx.config.asset_host = "localhost";

  // Each origin gets a leading space, so the string appends directly to the img-src and
  // connect-src lists.
  std::string origins;
  for (auto o : {registry::kAlvikOrigin, registry::kBelviOrigin, registry::kCorraOrigin, registry::kDessaOrigin})
    origins += " " + std::string(o);
  ctx.config.csp = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' data:" + origins},
      {"connect-src", "'self' ipc: http://ipc.localhost" + origins},
  };

  init_icon_resources();
  // The icon set is all or nothing: the first size that fails empties the list, names that size
  // and stops.
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    QImage img(QString(":/qel/icons/%1.png").arg(size));
    if (img.isNull()) {
      ctx.window_icon.clear();
      if (icon_error) *icon_error = std::string("cannot read the ") + size + " icon";
      break;
    }
    ctx.window_icon.push_back(img.convertToFormat(QImage::Format_RGBA8888));
  }

  ctx.manifests = fw::acl::stock_manifests();
  ctx.manifests.push_back(app_acl_manifest());
  ctx.capabilities.push_back(shell_capability());
  ctx.assets = &assets;
  return ctx;
}

fw::Context build_context_on_thread(std::string* icon_error) {
  struct Job {
    fw::Context result;
    std::string icon_error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer pthread_create takes; the job
  // travels as its argument.
  auto entry = [](void* p) -> void* {
    pthread_setname_np(pthread_self(), "gen-context");
    auto* job = static_cast<Job*>(p);
    job->result = build_generated_context(embedded_assets(), &job->icon_error);
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fw::fault(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  // Joining before reading the job keeps the stack-held Job alive for the thread's whole run.
  pthread_join(thread, nullptr);
  if (icon_error) *icon_error = job.icon_error;
  return std::move(job.result);
}

}  // namespace qel::manifest
