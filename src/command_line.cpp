#include "command_line.h"

#include <cstring>

namespace {

// The value of GLUT's option `name`, as glutInit reads them: each of its
// options with a value takes the next argument, and a later one replaces an
// earlier one; nullptr if none has a value.
const char *glutOptionValue(int argc, char **argv, const char *name) {
    const char *value = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (strcmp(argv[i], "-display") == 0 || strcmp(argv[i], "-geometry") == 0) {
            if (strcmp(argv[i], name) == 0) {
                value = argv[i + 1];
            }
            ++i;
        }
    }
    return value;
}

} // namespace

const char *displayOption(int argc, char **argv) {
    return glutOptionValue(argc, argv, "-display");
}

// The same walk as glutOptionValue's: -geometry keeps its value.
void removeDisplayOptions(int *argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const bool withValue = i + 1 < *argc;
        if (withValue && strcmp(argv[i], "-display") == 0) {
            ++i;
            continue;
        }
        argv[kept++] = argv[i];
        if (withValue && strcmp(argv[i], "-geometry") == 0) {
            argv[kept++] = argv[++i];
        }
    }
    argv[kept] = nullptr;
    *argc = kept;
}

bool geometryGivesSize(int argc, char **argv) {
    const char *geometry = glutOptionValue(argc, argv, "-geometry");
    return geometry != nullptr && strpbrk(geometry, "xX") != nullptr;
}
