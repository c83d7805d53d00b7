// The console program's entry: the check on the real processor.

#include "run_console.h"

int main(int argc, char** argv)
{
    return run_console(real_cpu_instructions(), argc - 1, argv + 1);
}
