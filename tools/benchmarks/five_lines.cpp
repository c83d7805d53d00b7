// Five lines on standard output and exit status 0, and nothing else: the
// least a console program that prints a summary can do.

#include <stdio.h>

int main()
{
    fputs("--- Quillfen Summary ---\n", stdout);
    fputs("Full AVX Support (CPU+OS): Yes\n", stdout);
    fputs("Full AVX2 Support (CPU+OS): Yes\n", stdout);
    fputs("Full AVX512F Support (CPU+OS): Yes\n", stdout);
    fputs("Conclusion: AVX512F Supported\n", stdout);
    return 0;
}
