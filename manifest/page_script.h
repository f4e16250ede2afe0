#pragma once
#include <QString>

namespace qel::manifest {

// The script injected into every hosted app page, with its placeholders
// __QEL_PLATFORM__ and __QEL_APP__ still in it.
QString page_script_source();

}  // namespace qel::manifest
