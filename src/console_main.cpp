// The console program's entry: the check on the real processor.

#include "run_console.h"

int main()
{
    return run_console(real_cpu_instructions());
}
