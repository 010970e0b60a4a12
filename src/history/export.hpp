#pragma once
// The history as a download: CSV for spreadsheets, JSON as the history file holds it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "history/store.hpp"

namespace tarnvale::history {

// Takes the export piece by piece; false stops it.
using ExportSink = std::function<bool(std::string_view)>;
// Exports hand `sink` pieces of about this many bytes (a record larger than that in one piece).
inline constexpr std::size_t kExportPieceBytes = 64 * 1024;

// RFC 4180 text: a UTF-8 byte-order mark (without it spreadsheets read the Chinese texts in a
// legacy code page), a header row of the record keys in the order of the file, one row per
// record in the given order, CRLF after every row. A key a record leaves out is an empty cell;
// numbers are written as in the JSON, so IDs stay exact.
std::string ExportCSV(const std::vector<Record>& records);
// The same text made piece by piece, so that a download of a large history holds one piece at a
// time; false when the sink stopped it.
bool StreamCSV(const std::vector<Record>& records, const ExportSink& sink);

// The records in the layout of the history file, with a final line feed.
std::string ExportJSON(const std::vector<Record>& records);
bool StreamJSON(const std::vector<Record>& records, const ExportSink& sink);

// "tarnvale-history-20261215.csv": the local date of `now` and `ext` ("csv" or "json").
std::string ExportFileName(std::chrono::system_clock::time_point now, std::string_view ext);

// Appends one CSV field: as it is, or in double quotes (inner ones doubled) when it holds a
// comma, a double quote, a CR or an LF.
void AppendCSVField(std::string& out, std::string_view field);

}  // namespace tarnvale::history
