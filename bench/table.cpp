// The tables that bench prints: Markdown, every column padded to its widest
// cell, so that they read as well on a terminal as rendered.

#include "bench.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace bench {

// Fits the row to the header: missing cells become empty and surplus ones are dropped. printTable
// relies on this, since it keeps one width per header column and indexes it by cell.
void addRow(Table& table, std::vector<std::string> cells) {
    cells.resize(table.header.size());
    // A cell never breaks its row: no line feeds, and a bar is escaped.
    for (std::string& cell : cells) {
        std::string escaped;
        for (const char c : cell) {
            // Escaping here, before any width is measured, lets the padding count the backslash:
            // "a|b" is stored as four characters.
            if (c == '|') escaped += '\\';
            escaped += c == '\n' ? ' ' : c;
        }
        cell = std::move(escaped);
    }
    table.rows.push_back(std::move(cells));
}

void printTable(const Table& table) {
    std::vector<std::size_t> widths(table.header.size(), 3);
    const auto widen = [&widths](const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
    };
    widen(table.header);
    for (const auto& cells : table.rows) widen(cells);
    const auto print = [&widths](const std::vector<std::string>& cells) {
        std::string line = "|";
        for (std::size_t i = 0; i < cells.size(); ++i) {
            line += ' ';
            line += cells[i];
            // The unsigned subtraction cannot wrap, because widen has already seen the header and
            // every row.
            line.append(widths[i] - cells[i].size(), ' ');
            line += " |";
        }
        std::printf("%s\n", line.c_str());
    };
    print(table.header);
    std::string rule = "|";
    // The two extra dashes stand for the spaces around a cell, so a column of the minimum width 3
    // gets five.
    for (const std::size_t width : widths) rule += std::string(width + 2, '-') + "|";
    std::printf("%s\n", rule.c_str());
    for (const auto& cells : table.rows) print(cells);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string span(const std::string& low, const std::string& high) {
    std::string text = "[";
    text += low;
    text += ", ";
    text += high;
    text += ']';
    return text;
}

std::string intervalText(const Interval& interval, int decimals) {
    return span(fixed(interval.low, decimals), fixed(interval.high, decimals));
}

// The order of these titles is the order in which pairedRow fills its cells; change both together.
Table pairedTable() {
    return {{"figure", "ours", "baseline", "ratio", "95% CI", "target", "verdict"}, {}};
}

void pairedRow(Table& table, Tally& tally, const std::string& figure, const Series& series, const char* unit,
               int decimals, const std::optional<Target>& target) {
    const std::string suffix = *unit != '\0' ? std::string(" ") + unit : std::string();
    const Interval interval = medianInterval(series.ratios);
    // A row without a target never reaches the tally.
    const Verdict verdict = target ? tally.note(judge(interval, *target)) : Verdict::Info;
    // The ratio is the median of the per-round ratios, not the quotient of the two medians beside
    // it: ours 10, 20, 90 against 10, 40, 30 gives ratios 1, 0.5, 3 and prints 1.000, though 20/30
    // is 0.667.
    addRow(table, {figure, fixed(median(series.ours), decimals) + suffix, fixed(median(series.base), decimals) + suffix,
                   fixed(median(series.ratios), 3), intervalText(interval, 3), target ? targetText(*target) : "(info)",
                   verdictText(verdict)});
}

}  // namespace bench
