// A mount namespace of a test's own, for the cases that mount a tmpfs: the
// mount then reaches no other namespace (the machine's least of all) and
// goes with the test's process however it ends. Linux only.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

// Moves the calling thread, and the processes it starts from then on, into
// a mount namespace of its own whose mounts are all private. Returns "" when
// done, otherwise why not (the case skips with it): unshare needs root or
// CAP_SYS_ADMIN, and only a / that is a mount point can be made private; in
// a chroot entered without binding its root onto itself / is none, and the
// mount the root lies on may be shared with the machine's, so nothing may be
// mounted there. The words are those of test-machines/debian-root.sh's
// debian_root_can_isolate, so that the skips share one reason.
inline std::string privateMountNamespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("cannot make a mount namespace of its own (") + strerror(errno) +
               "); this test needs root or CAP_SYS_ADMIN";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "no mount namespace of its own can be kept from the machine's here: / is not a "
               "mount point (a chroot entered without binding its root onto itself), so its "
               "mounts could reach the machine's. Bind the root onto itself before entering: "
               "mount --bind ROOT ROOT";
    }
    return "";
}
