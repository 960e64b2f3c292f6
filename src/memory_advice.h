// Advice to the operating system on how to back large buffers. Kept apart so
// that each system's call stays in one small place.
#pragma once

#include <cstddef>

// Asks for `bytes` bytes at `data`, not yet written, to be backed by large
// pages where the system offers them (Linux's transparent huge pages): a
// large picture then costs a few hundred page faults instead of tens of
// thousands, each of which costs microseconds (most in virtual machines).
// Only the whole pages inside the buffer are concerned; a no-op elsewhere.
void adviseLargePages(void *data, size_t bytes);
