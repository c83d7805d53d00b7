#pragma once

// The reader of the fixtures in tests/data, where every text the user reads
// has its one home, and the text helpers the tests share. A fixture that
// cannot be read, a row with the wrong number of columns, and a row that is
// not there each end the test program on the spot, naming the file and what
// was missing: a silent default would let a test compare nothing.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Says what is wrong with the fixtures, and ends the program.
[[noreturn]] inline void fixture_failure(const std::string& message)
{
    std::fprintf(stderr, "fixture error: %s\n", message.c_str());
    std::fflush(stderr);
    std::exit(2);
}

// A file's bytes.
inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) fixture_failure("cannot read " + path);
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

// ASCII as wide text, for comparing with the program's wide texts whole.
inline std::wstring widen(const std::string& ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

// One row of a tab-separated fixture, with "\n" read as a line feed, and
// where it stands, for the message of a test that disagrees with it.
struct fixture_row {
    std::vector<std::string> fields;
    std::string where;
};

// How GoogleTest names a row in its messages: by where it stands.
inline void PrintTo(const fixture_row& row, std::ostream* out)
{
    *out << row.where;
}

// A fixture's rows, and its name as the messages give it.
struct fixture {
    std::string name;
    std::vector<fixture_row> rows;
};

// The rows of a fixture; comment lines (#) and empty lines are left out.
// Every row has `columns` fields, unless `columns` is 0; a fixture without a
// row is an error too.
inline fixture read_fixture(const std::string& path, std::size_t columns)
{
    const std::size_t data = path.find("tests/data/");
    fixture read{path.substr(data == std::string::npos ? 0 : data), {}};
    std::istringstream in(read_file(path));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        fixture_row row{{}, read.name + ", line " + std::to_string(number)};
        std::string field;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || line[i] == '\t') {
                row.fields.push_back(field);
                field.clear();
            } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
                field += '\n';
                ++i;
            } else {
                field += line[i];
            }
        }
        if (columns != 0 && row.fields.size() != columns) {
            fixture_failure(row.where + ": " + std::to_string(row.fields.size()) +
                            " tab-separated columns, not " + std::to_string(columns));
        }
        read.rows.push_back(row);
    }
    if (read.rows.empty()) fixture_failure(read.name + " has no rows");
    return read;
}

#ifdef QUILLFEN_TEST_DATA_DIR
// The rows of tests/data/NAME.
inline fixture read_data(const std::string& name, std::size_t columns)
{
    return read_fixture(std::string(QUILLFEN_TEST_DATA_DIR) + "/" + name, columns);
}
#endif

// The row whose first field is `key`.
inline fixture_row find_row(const fixture& read, const std::string& key)
{
    for (const fixture_row& row : read.rows) {
        if (row.fields[0] == key) return row;
    }
    fixture_failure(read.name + " has no row " + key);
}

// The text of a two-column fixture's row, and where it stands.
struct fixture_text {
    std::string text;
    std::string where;
};
inline fixture_text text_at(const fixture& read, const std::string& key)
{
    const fixture_row row = find_row(read, key);
    if (row.fields.size() != 2) fixture_failure(row.where + ": not a row of two columns");
    return {row.fields[1], row.where};
}

// A register's value in C notation (0x... for hexadecimal) that fits in
// `bits` bits; none, with what is wrong in `problem`, otherwise.
inline std::optional<std::uint64_t> parse_register(const std::string& text, unsigned bits,
                                                   std::string& problem)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || text[0] == '+' || *end != '\0') {
        problem = "not a number";
        return std::nullopt;
    }
    if (errno == ERANGE || (bits < 64 && value >> bits != 0)) {
        problem = "wider than " + std::to_string(bits) + " bits";
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// The values of the summaries' placeholders (dialog.tsv, console.tsv): the
// Yes/No word of each flag, and the verdict's title.
inline std::vector<std::pair<std::string, std::string>>
summary_values(bool avx, bool avx2, bool avx512f, const std::string& title)
{
    const auto word = [](bool flag) { return std::string(flag ? "Yes" : "No"); };
    return {{"avx", word(avx)}, {"avx2", word(avx2)}, {"avx512f", word(avx512f)}, {"title", title}};
}

// The text with each {name} replaced by its value.
inline std::string fill(std::string text,
                        const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [name, value] : values) {
        const std::string placeholder = "{" + name + "}";
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

// The columns of each fixture the C++ tests read.
enum : std::size_t {
    verdicts_columns = 4,
    boxes_columns = 5,
    texts_columns = 2,
    scripted_processors_columns = 9,
    processors_columns = 7,
    requirements_columns = 4,
};

#ifdef QUILLFEN_TEST_DATA_DIR
// The console summary that a scripted processor of scripted_processors.tsv
// makes the program write.
inline std::string scripted_console_summary(const std::string& processor)
{
    const fixture_row flags =
        find_row(read_data("scripted_processors.tsv", scripted_processors_columns), processor);
    const fixture_row texts =
        find_row(read_data("verdicts.tsv", verdicts_columns), flags.fields[8]);
    return fill(text_at(read_data("console.tsv", texts_columns), "summary").text,
                {{"avx", flags.fields[5]},
                 {"avx2", flags.fields[6]},
                 {"avx512f", flags.fields[7]},
                 {"title", texts.fields[1]}});
}
#endif
