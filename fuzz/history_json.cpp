// Any bytes as a history POST body and as a history file, through the JSON reader. The file is
// read element by element exactly as a whole parse reads it; a record that decodes keeps its
// values through its stored form (and that form is stable from the first rewrite on); a list
// of them is written as a file that reads back the same, exported as that file plus a line
// feed and as CSV with one row per record, each as wide as the header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "history/export.hpp"
#include "history/store.hpp"
#include "history/store_internal.hpp"
#include "platform/json/json.hpp"

namespace {

namespace history = tarnvale::history;
namespace json = tarnvale::platform::json;
using history::Record;

// Field by field with ==, so that -0 and 0 (which the file may write either way) agree.
bool same(const Record& a, const Record& b) {
  return std::apply([&](const auto&... f) { return ((a.*(f.Member) == b.*(f.Member)) && ...); },
                    Record::kJSONFields);
}

std::vector<Record> decodeFile(std::string_view text, bool& ok) {
  std::vector<Record> out;
  auto parsed = json::ParseWholeEach(text, [&](json::Value& v) {
    Record r;
    if (!json::Decode(v, r)) return false;
    out.push_back(std::move(r));
    return true;
  });
  ok = parsed.has_value() && parsed->is_array();
  return out;
}

void checkRecord(const Record& r) {
  const std::string form = history::internal::StoredForm(r);
  auto back = json::ParseWhole(form);
  if (!back) std::abort();
  Record again;
  if (!json::Decode(*back, again) || !same(again, r)) std::abort();
  const std::string form2 = history::internal::StoredForm(again);
  auto back2 = json::ParseWhole(form2);
  Record third;
  if (!back2 || !json::Decode(*back2, third)) std::abort();
  if (history::internal::StoredForm(third) != form2) std::abort();
}

// Rows of a CSV text (CRLF outside quotes ends one) and the cells of each.
std::vector<std::size_t> csvRowWidths(std::string_view csv) {
  std::vector<std::size_t> widths;
  std::size_t cells = 1;
  bool quoted = false;
  for (std::size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ',') {
      ++cells;
    } else if (!quoted && c == '\r') {
      if (i + 1 >= csv.size() || csv[i + 1] != '\n') std::abort();  // CR only inside quotes
      widths.push_back(cells);
      cells = 1;
      ++i;
    }
  }
  if (quoted || cells != 1) std::abort();  // every row ends with CRLF
  return widths;
}

void checkList(const std::vector<Record>& records) {
  const std::string file = history::internal::EncodeFile(records);
  bool ok = false;
  const std::vector<Record> back = decodeFile(file, ok);
  if (!ok || back.size() != records.size()) std::abort();
  for (std::size_t i = 0; i < back.size(); ++i) {
    if (!same(back[i], records[i])) std::abort();
  }
  if (history::ExportJSON(records) != file + "\n") std::abort();
  const std::string csv = history::ExportCSV(records);
  if (!csv.starts_with("\xEF\xBB\xBF")) std::abort();
  const auto widths = csvRowWidths(std::string_view(csv).substr(3));
  if (widths.size() != records.size() + 1) std::abort();
  for (std::size_t w : widths) {
    if (w != std::tuple_size_v<decltype(Record::kJSONFields)>) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As a POST body: the first value, an object (or null for an empty record).
  if (auto v = json::ParseFirst(text); v && (v->is_object() || v->is_null())) {
    Record r;
    if (json::Decode(*v, r)) {
      checkRecord(r);
      checkList({r, r});
    }
  }

  // As the file: element by element, the same values and failures as the whole parse.
  auto whole = json::ParseWhole(text);
  std::vector<json::Value> elements;
  auto each = json::ParseWholeEach(text, [&](json::Value& v) {
    elements.push_back(std::move(v));
    return true;
  });
  if (whole.has_value() != each.has_value()) std::abort();
  if (!whole || !whole->is_array()) return 0;
  if (whole->size() != elements.size()) std::abort();
  std::vector<Record> records;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if ((*whole)[i] != elements[i]) std::abort();
    Record r;
    if (!json::Decode(elements[i], r)) return 0;  // a damaged file: read as empty
    records.push_back(std::move(r));
  }
  checkList(records);
  return 0;
}
