/*
 * Loads the page script from Qt resources on the first call and returns the cached text after
 * that.
 */
#include "manifest/page_script.h"

#include <QFile>

#include "framework/fault.h"

static void init_page_script_resources() { Q_INIT_RESOURCE(page_script); }

namespace qel::manifest {

QString page_script_source() {
  // The static initialiser runs once; a missing resource is a fault, never an empty script.
  static const QString source = [] {
    init_page_script_resources();
    QFile file(QStringLiteral(":/qel/page_script.js"));
    if (!file.open(QIODevice::ReadOnly)) fw::fault("the page script is missing");
    return QString::fromUtf8(file.readAll());
  }();
  return source;
}

}  // namespace qel::manifest
