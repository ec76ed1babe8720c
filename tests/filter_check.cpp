// Runs the server's seccomp filter, as built here, over the rows of
// filter_rows.hpp. Built beside the programs, for their architecture and C
// library (under the emulator for another architecture), so that the filter
// is checked with the call numbers of the headers it is built with. Prints
// each row that gets the wrong verdict, then "N rows, M wrong"; exits 1
// when a row is wrong.

#include "filter_rows.hpp"
#include "output.hpp"
#include "syscall_filter.hpp"

#include <string_view>

int main() {
    int wrong = 0;
    int rows = 0;
    for (const filter_rows::Row& row : filter_rows::kRows) {
        ++rows;
        const filter_rows::Verdict got = filter_rows::run(tcp::filter::kFilter, row.call);
        if (got == row.verdict) continue;
        ++wrong;
        tcp::printLine(std::string_view(row.name), std::string_view(": "),
                       std::string_view(filter_rows::verdictName(got)), std::string_view(", not "),
                       std::string_view(filter_rows::verdictName(row.verdict)));
    }
    tcp::Text summary;
    tcp::appendDecimal(summary, rows);
    tcp::append(summary, " rows, ");
    tcp::appendDecimal(summary, wrong);
    tcp::append(summary, " wrong");
    tcp::printLine(summary.view());
    return wrong == 0 ? 0 : 1;
}
