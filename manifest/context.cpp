#include "manifest/context.h"

#include <pthread.h>

#include <QString>

#include <cstring>

#include "framework/acl.h"
#include "manifest/permissions.h"
#include "src/registry.h"

namespace qel::manifest {

std::string trimmed_update_key() {
  return QString::fromUtf8(kUpdaterPubkey.data(), static_cast<qsizetype>(kUpdaterPubkey.size())).trimmed().toStdString();
}

nlohmann::json updater_settings() {
  return {{"endpoints", {std::string(kApiOrigin) + "/desktop/update/{{target}}/{{arch}}/{{current_version}}"}},
          {"pubkey", std::string(kUpdaterPubkey)}};
}

fw::Context build_generated_context(const fw::AssetTable& assets) {
  fw::Context ctx;
  ctx.config.product_name = QString::fromUtf8(kProductName.data(), kProductName.size());
  ctx.config.version = QString::fromUtf8(kVersion.data(), kVersion.size());
  ctx.config.identifier = QString::fromUtf8(kIdentifier.data(), kIdentifier.size());
  ctx.config.asset_scheme = QString::fromUtf8(kAssetScheme.data(), kAssetScheme.size());
  ctx.config.asset_host = "localhost";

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

  ctx.manifests = fw::acl::stock_manifests();
  ctx.manifests.push_back(app_acl_manifest());
  ctx.capabilities.push_back(shell_capability());
  ctx.assets = &assets;
  return ctx;
}

fw::Context build_context_on_thread() {
  struct Job {
    fw::Context result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto entry = [](void* p) -> void* {
    pthread_setname_np(pthread_self(), "gen-context");
    static_cast<Job*>(p)->result = build_generated_context(embedded_assets());
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fw::fault(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace qel::manifest
