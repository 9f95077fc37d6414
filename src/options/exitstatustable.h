#pragma once

#include <QString>

#include <span>
#include <string_view>

// A row of a program's table of exit statuses, the one home of what each status means to a
// script; the program's help text is made from it.
struct ExitMeaning {
    std::string_view status; // the number, or what stands for several ("128+n")
    const char* meaning;
};

// A status of one digit as the table shows it, so that a row names the program's own constant
// rather than repeating its number; a larger one does not compile.
constexpr std::string_view StatusName(int status) {
    return std::string_view("0123456789").substr(std::size_t(status), 1);
}

// The table under "Exit status:", a line a row, the statuses in a column `width` wide.
QString ExitStatusText(std::span<const ExitMeaning> table, int width);
