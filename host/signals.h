// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM and SIGHUP (Ctrl+C and Ctrl+Break on Windows) end tgahost
// without litter: every temporary of the process is removed, existing
// targets stay as they were, and the process then dies by the signal, so
// that a shell sees 130, 143 or 129 and stops its loop.
#ifndef TGAHOST_SIGNALS_H
#define TGAHOST_SIGNALS_H

namespace tgahost {

void removeTemporariesOnSignals();

}  // namespace tgahost

#endif
