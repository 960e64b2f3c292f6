// The console the menu is written to and the key wait before a fatal exit.
#pragma once

// Clears the terminal (ANSI erase display, cursor home) and flushes.
void clearConsole();

// Waits for one key press on the console before the program ends on a fatal
// condition. On a terminal it reads one key without echo; otherwise it reads
// at most one byte, so a pipeline or a closed stdin never hangs the program.
void waitForConsoleKey();
