// The Windows program's entry: the run with the real Windows calls and the
// real processor.

#include "run_quillfen.h"

int main()
{
    return run_quillfen(real_windows_platform(), real_cpu_instructions());
}
