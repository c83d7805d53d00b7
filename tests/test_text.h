#pragma once

// Text helpers shared by the tests.

#include <fstream>
#include <sstream>
#include <string>

// A file's bytes, or "" when it cannot be read.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The program's wide texts are ASCII; "(null)" stands for a null pointer.
inline std::string narrow(const wchar_t* text)
{
    if (text == nullptr) return "(null)";
    std::string ascii;
    for (; *text != L'\0'; ++text)
        ascii += static_cast<char>(*text);
    return ascii;
}
