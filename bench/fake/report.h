// The benchmark's output: figures as cells of a table, lines, and the count
// of figures that could not be measured (the program fails when it is not 0).
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "signal/analysis.h"

namespace fakebench {

using sig::Summary;
using sig::summarize;

extern int gMissing;  // figures that could not be measured

std::string fixed(double value, int decimals);
// A figure's cell, or "missing" (counted) when nothing was measured.
std::string cell(const Summary& summary, double Summary::*field, int decimals);
void say(const std::string& line);

class Table {
public:
    explicit Table(std::vector<std::string> heading) { rows_.push_back(std::move(heading)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print() const {
        std::vector<size_t> widths;
        for (const auto& row : rows_)
            for (size_t i = 0; i < row.size(); ++i) {
                if (widths.size() <= i) widths.push_back(0);
                widths[i] = std::max(widths[i], row[i].size());
            }
        for (const auto& row : rows_) {
            std::string line = "    ";
            for (size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
            }
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
    }

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace fakebench
