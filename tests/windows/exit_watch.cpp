// Waits for the Windows process of a name in this Wine prefix to end and
// prints its exit code as Windows has it. Wine kills a process whose Unix
// side is still there half a second after its Windows side ended (the host
// libraries' exit work, slow on a loaded machine) with SIGKILL, so the Unix
// exit status can say killed for a program that returned 0: the end-to-end
// tests read the code here then.
//
// Usage: exit_watch.exe NAME.exe SECONDS
// Prints "ready" at once, "watching" once it holds the process, then
// "exit N" when it ends; "none" if no process of that name appeared within
// SECONDS. Started first, it brings up the prefix's wineserver and Wine's
// services, so that the program starts into a running session, not beside
// another start of it.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

HANDLE openProcessNamed(const char *name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    HANDLE found = nullptr;
    for (BOOL more = Process32First(snapshot, &entry); more && found == nullptr;
         more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, name) == 0) {
            found = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: exit_watch.exe NAME.exe SECONDS\n");
        return 2;
    }
    std::puts("ready");
    std::fflush(stdout);
    const ULONGLONG deadline = GetTickCount64() + 1000ULL * std::strtoul(argv[2], nullptr, 10);
    HANDLE process = nullptr;
    while ((process = openProcessNamed(argv[1])) == nullptr && GetTickCount64() < deadline) {
        Sleep(20);
    }
    if (process == nullptr) {
        std::puts("none");
        return 1;
    }
    std::puts("watching");
    std::fflush(stdout);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    std::printf("exit %lu\n", static_cast<unsigned long>(code));
    std::fflush(stdout);
    return 0;
}
