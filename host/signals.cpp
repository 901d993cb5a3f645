// SPDX-License-Identifier: MIT
// Temporaries removed on the signals that end a run (see signals.h).
#include "signals.h"

#include <signal.h>

#include <initializer_list>
#ifdef _WIN32
#  include <windows.h>
#endif

#include "tgahostkit.h"

namespace tgahost {

namespace {

#ifdef _WIN32
// Runs on a thread of its own; FALSE lets the default handler end the
// process with the event's status.
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) tgaKitOutputRemoveAll();
    return FALSE;
}
#else
// Async-signal-safe throughout: the kit's removal, then the default action
// for this signal, raised again so that the process ends by it.
void onEndingSignal(int number) {
    tgaKitOutputRemoveAll();
    signal(number, SIG_DFL);
    raise(number);
}
#endif

}  // namespace

void removeTemporariesOnSignals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal the caller ignores (nohup) stays ignored.
        struct sigaction before = {};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
#endif
}

}  // namespace tgahost
