// Prints the names of the row kernels this CPU runs, simplest first, on one
// line: what the Linux build's own CPU query says, which the Windows build's
// unit tests under Wine must agree with (KELPO_EXPECTED_KERNELS).
#include <cstdio>

#include "reverse_channels.h"

int main() {
    const char *separator = "";
    for (const RowKernel &kernel : rowKernels()) {
        if (cpuHas(kernel.needs)) {
            printf("%s%s", separator, kernel.name);
            separator = " ";
        }
    }
    printf("\n");
    return 0;
}
