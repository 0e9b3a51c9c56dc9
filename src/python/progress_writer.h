// Progress lines of searches started from Python go to Python's sys.stderr when that is not the
// process's descriptor 2.
#pragma once

namespace qv::py {

// Installs the choice at module initialisation.
void install_progress_writer();

}  // namespace qv::py
