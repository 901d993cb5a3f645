// SPDX-License-Identifier: MIT
// GoogleTest's customization point (gtest/internal/custom/gtest-port.h),
// found before GoogleTest's own empty one for the cross build only.
//
// The win32 thread model of the cross compiler (whose runtime needs no
// libwinpthread-1.dll) has no std::mutex or std::condition_variable, which
// GoogleTest uses for one class alone, Notification. GoogleTest's own Mutex
// and thread-local storage use Win32 there already; Notification gets a Win32
// event here, and GTEST_HAS_NOTIFICATION_ tells GoogleTest it is provided.
#ifndef TGA_TESTS_WINDOWS_GTEST_CUSTOM_PORT_H
#define TGA_TESTS_WINDOWS_GTEST_CUSTOM_PORT_H

#if defined(_WIN32) && !defined(_GLIBCXX_HAS_GTHREADS)
#  include <windows.h>

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification() { CloseHandle(event_); }
    Notification(const Notification &) = delete;
    Notification &operator=(const Notification &) = delete;

    void Notify() { SetEvent(event_); }
    void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

}  // namespace internal
}  // namespace testing

#  define GTEST_HAS_NOTIFICATION_ 1
#endif

#endif
