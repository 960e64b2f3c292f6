#include "platform.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

// Each case runs in a death-test child, since it rewires stdin; a read that
// got stuck ends the child by SIGALRM instead of hanging the suite. Exit
// status 0 means every check held.
namespace {

void pipedKeyChild() {
    alarm(5);
    int fds[2];
    if (pipe(fds) != 0 || write(fds[1], "ab", 2) != 2) {
        _exit(2);
    }
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    waitForConsoleKey();
    char rest[4] = {};
    const bool oneByteTaken = read(STDIN_FILENO, rest, sizeof rest) == 1 && rest[0] == 'b';
    waitForConsoleKey(); // at end of input: returns at once
    _exit(oneByteTaken ? 0 : 3);
}

void closedStdinChild() {
    alarm(5);
    close(STDIN_FILENO);
    waitForConsoleKey();
    _exit(0);
}

// On a terminal one key is enough (no Enter), it is not echoed, and the
// terminal's settings are restored afterwards.
void terminalKeyChild() {
    alarm(5);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        _exit(2);
    }
    termios before{};
    tcgetattr(slave, &before);
    // Type the key once the wait has switched echo off, as a person would.
    std::thread typist([=] {
        termios now{};
        while (tcgetattr(slave, &now) == 0 && (now.c_lflag & ECHO) != 0) {
            usleep(1000);
        }
        (void)!write(master, "k", 1);
    });
    dup2(slave, STDIN_FILENO);
    waitForConsoleKey();
    typist.join();

    termios after{};
    tcgetattr(slave, &after);
    const bool restored =
        after.c_lflag == before.c_lflag && memcmp(after.c_cc, before.c_cc, sizeof before.c_cc) == 0;
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[8];
    const bool silent = read(master, echoed, sizeof echoed) <= 0;
    _exit(restored && silent ? 0 : 3);
}

TEST(WaitForConsoleKey, ReadsOneByteFromAPipeAndReturnsAtEndOfInput) {
    EXPECT_EXIT(pipedKeyChild(), testing::ExitedWithCode(0), "");
}

TEST(WaitForConsoleKey, ReturnsWhenStdinIsClosed) {
    EXPECT_EXIT(closedStdinChild(), testing::ExitedWithCode(0), "");
}

TEST(WaitForConsoleKey, TakesOneKeyFromATerminalWithoutEchoAndRestoresIt) {
    EXPECT_EXIT(terminalKeyChild(), testing::ExitedWithCode(0), "");
}

} // namespace
