#pragma once
// The history as a download: CSV for spreadsheets, JSON as the history file holds it.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "history/store.hpp"

namespace tarnvale::history {

// RFC 4180 text: a UTF-8 byte-order mark (without it spreadsheets read the Chinese texts in a
// legacy code page), a header row of the record keys in the order of the file, one row per
// record in the given order, CRLF after every row. A key a record leaves out is an empty cell;
// numbers are written as in the JSON, so IDs stay exact.
std::string ExportCSV(const std::vector<Record>& records);

// The records in the layout of the history file, with a final line feed.
std::string ExportJSON(const std::vector<Record>& records);

// "tarnvale-history-20261215.csv": the local date of `now` and `ext` ("csv" or "json").
std::string ExportFileName(std::chrono::system_clock::time_point now, std::string_view ext);

// Appends one CSV field: as it is, or in double quotes (inner ones doubled) when it holds a
// comma, a double quote, a CR or an LF.
void AppendCSVField(std::string& out, std::string_view field);

}  // namespace tarnvale::history
