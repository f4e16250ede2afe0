#include "src/notifications.h"

namespace qel::notifications {

Notifier& notifier_state(fw::App& app) { return app.state<Notifier>(); }

bool mark_app_read(Notifier& notifier, const std::string& key) {
  std::lock_guard lock(notifier.mutex);
  bool changed = false;
  for (auto& n : notifier.inner.notices) {
    if (n.app != key || n.read) continue;
    n.read = true;
    changed = true;
  }
  return changed;
}

// The summary and where it goes come with the notices.
void publish_notices(fw::App& app) { (void)app; }

}  // namespace qel::notifications
