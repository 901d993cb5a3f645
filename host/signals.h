// SPDX-License-Identifier: MIT
// SIGINT, SIGTERM and SIGHUP end tgahost without litter: every temporary of
// the process is removed, existing targets stay as they were, and the process
// then dies by the signal, so that a shell sees 130, 143 or 129 and stops its
// loop. On Windows Ctrl+C and Ctrl+Break run the same removal from the
// console's handler thread, but Windows deletes no file that is still open:
// a temporary being written at that moment can stay behind there.
#ifndef TGAHOST_SIGNALS_H
#define TGAHOST_SIGNALS_H

namespace tgahost {

void removeTemporariesOnSignals();

}  // namespace tgahost

#endif
