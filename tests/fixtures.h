#pragma once

// The reader of the fixtures in tests/data, where every text the user reads
// has its one home, and the text helpers the tests share.

#include <cstddef>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// The rows of a fixture; comment lines (#) and empty lines are left out.
inline std::vector<fixture_row> read_fixture(const std::string& path)
{
    std::vector<fixture_row> rows;
    std::istringstream in(read_file(path));
    std::string line;
    const std::string name =
        path.substr(path.find("tests/data/") == std::string::npos ? 0 : path.find("tests/data/"));
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        fixture_row row{{}, name + ", line " + std::to_string(number)};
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
        rows.push_back(row);
    }
    return rows;
}

#ifdef QUILLFEN_TEST_DATA_DIR
// The rows of tests/data/NAME.
inline std::vector<fixture_row> read_data(const std::string& name)
{
    return read_fixture(std::string(QUILLFEN_TEST_DATA_DIR) + "/" + name);
}
#endif

// The row whose first field is `key`; a row with no fields when there is none.
inline fixture_row find_row(const std::vector<fixture_row>& rows, const std::string& key)
{
    for (const fixture_row& row : rows) {
        if (!row.fields.empty() && row.fields[0] == key) return row;
    }
    return {{}, "no row for " + key};
}

// The text of a two-column fixture's row (its second field; "" when there is
// none), and where it stands.
struct fixture_text {
    std::string text;
    std::string where;
};
inline fixture_text text_at(const std::vector<fixture_row>& rows, const std::string& key)
{
    const fixture_row row = find_row(rows, key);
    return {row.fields.size() == 2 ? row.fields[1] : "", row.where};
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

#ifdef QUILLFEN_TEST_DATA_DIR
// The console summary that a named machine of machines.tsv, named after its
// verdict, has written; "" when the fixtures lack its rows.
inline std::string machine_console_summary(const std::string& machine)
{
    const fixture_row flags = find_row(read_data("machines.tsv"), machine);
    const fixture_row texts = find_row(read_data("verdicts.tsv"), machine);
    if (flags.fields.size() != 8 || texts.fields.size() != 4) return "";
    return fill(text_at(read_data("console.tsv"), "summary").text, {{"avx", flags.fields[5]},
                                                                    {"avx2", flags.fields[6]},
                                                                    {"avx512f", flags.fields[7]},
                                                                    {"title", texts.fields[1]}});
}
#endif
