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
  if constexpr (std::is_same_v<M, std::string>) {
    AppendCSVField(out, v);
  } else if constexpr (json::detail::IsOptional<M>::value) {
    if (v) appendCell(out, *v);  // unknown: an empty cell, as null is in the JSON
  } else {
    AppendCSVField(out, json::Encode(v));
  }
}

}  // namespace

void AppendCSVField(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string ExportCSV(const std::vector<Record>& records) {
  std::string out(kBom);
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
  }
  return out;
}

std::string ExportJSON(const std::vector<Record>& records) {
  return internal::EncodeFile(records) + "\n";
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
