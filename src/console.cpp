/*
 * Writes escape codes through buffered stdout, but reads the key straight from the stdin
 * descriptor.
 */
#include "console.h"

#include <cstdio>

#include <termios.h>
#include <unistd.h>

void clearConsole() {
    fputs("\033[2J\033[H", stdout);
    fflush(stdout);
}

void waitForConsoleKey() {
    // The read bypasses stdio, so text still buffered would stay unseen during the wait.
    fflush(stdout);
    unsigned char key = 0;
    termios saved{};
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios raw = saved;
        // Without ICANON, the read returns at the key press, not after Enter.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        (void)!read(STDIN_FILENO, &key, 1);
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        return;
    }
    (void)!read(STDIN_FILENO, &key, 1);
}
