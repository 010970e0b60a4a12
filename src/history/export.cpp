#include "history/export.hpp"

#include <cstdio>
#include <ctime>
#include <type_traits>

#include "history/store_internal.hpp"

namespace tarnvale::history {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCrlf = "\r\n";

template <class M>
void appendCell(std::string& out, const M& v) {
  // Strings skip json::Encode, whose own quotes and escapes would otherwise end up inside the
  // cell.
  if constexpr (std::is_same_v<M, std::string>) {
    AppendCSVField(out, v);
  } else if constexpr (json::detail::IsOptional<M>::value) {
    if (v) appendCell(out, *v);  // unknown: an empty cell, as null is in the JSON
  } else {
    AppendCSVField(out, json::Encode(v));
  }
}

// Gathers pieces of an export and hands them on once they reach kExportPieceBytes.
class Pieces {
 public:
  explicit Pieces(const ExportSink& sink) : sink_(sink) { out_.reserve(2 * kExportPieceBytes); }
  std::string& Out() { return out_; }
  // After each unit (a row, a record): false once the sink stopped.
  bool Done() {
    if (out_.size() < kExportPieceBytes) return true;
    return flush();
  }
  bool Finish() { return out_.empty() || flush(); }

 private:
  bool flush() {
    const bool more = sink_(out_);
    out_.clear();
    return more;
  }
  const ExportSink& sink_;
  std::string out_;
};

}  // namespace

void AppendCSVField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    // Doubles an inner quote: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool StreamCSV(const std::vector<Record>& records, const ExportSink& sink) {
  Pieces pieces(sink);
  std::string& out = pieces.Out();
  out = kBom;
  bool first = true;
  auto key = [&](const auto& f) {
    if (!first) out += ',';
    first = false;
    AppendCSVField(out, f.Key);
  };
  std::apply([&](const auto&... f) { (key(f), ...); }, Record::kJSONFields);
  out += kCrlf;
  for (const Record& r : records) {
    first = true;
    auto cell = [&](const auto& f) {
      if (!first) out += ',';
      first = false;
      const auto& v = r.*(f.Member);
      if (f.OmitEmpty && json::detail::IsEmpty(v)) return;
      appendCell(out, v);
    };
    std::apply([&](const auto&... f) { (cell(f), ...); }, Record::kJSONFields);
    out += kCrlf;
    if (!pieces.Done()) return false;
  }
  return pieces.Finish();
}

std::string ExportCSV(const std::vector<Record>& records) {
  std::string out;
  StreamCSV(records, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

bool StreamJSON(const std::vector<Record>& records, const ExportSink& sink) {
  if (records.empty()) return sink("[]\n");
  // The file's layout: "[\n", the records' stored forms joined by ",\n", "\n]".
  Pieces pieces(sink);
  std::string& out = pieces.Out();
  out = "[\n";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ",\n";
    out += internal::StoredForm(records[i]);
    if (!pieces.Done()) return false;
  }
  out += "\n]\n";
  return pieces.Finish();
}

std::string ExportJSON(const std::vector<Record>& records) {
  std::string out;
  StreamJSON(records, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

std::string ExportFileName(std::chrono::system_clock::time_point now, std::string_view ext) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  char date[40] = "00000000";  // room for any int fields, so the format is never cut
  if (localtime_r(&tt, &tm) != nullptr) {
    std::snprintf(date, sizeof date, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  std::string name = "tarnvale-history-";
  name += date;
  name += '.';
  name += ext;
  return name;
}

}  // namespace tarnvale::history
