#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

#include "history/export.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"

namespace tarnvale::server {
namespace {

namespace json = platform::json;

// Bodies beyond this are refused: a record is a few hundred bytes.
constexpr std::size_t kMaxRecordBody = 1 << 20;
constexpr std::string_view kBadRecord = "{\"error\":\"bad record\"}";

// The store changed nothing; the reply says why.
void writeFault(http::ResponseWriter& w, const platform::Error& e) {
  if (e.Code == platform::Errc::kLimit) return http::WriteError(w, 400, kBadRecord);
  http::WriteError(w, 500, json::Object().Put("error", e.Message).Encode());
}

// Whether the query of `target` has a pair named `key`, decodable or not: a pair the query
// reader drops (a bad %-escape, a ";") still says the client meant that parameter.
bool namesParameter(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.substr(0, std::min(pair.find('='), pair.find(';'))) == key) return true;
  }
  return false;
}

}  // namespace

void Server::handleHistory(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  const std::string& method = r.Method();
  if (method == "GET") {
    // The encoded records are shared by every reader of this version of the file, and go out
    // from there without a copy of their own.
    auto snapshot = hist_->Read();
    if (!snapshot) return writeFault(w, snapshot.error());
    w.WriteHeader(200);
    w.Write("{\"records\":");
    w.Write((*snapshot)->Encoded());
    w.Write("}\n");
  } else if (method == "POST") {
    auto body = r.ReadAll(kMaxRecordBody);
    if (!body) return http::WriteError(w, 400, kBadRecord);
    auto value = json::ParseFirst(*body);
    if (!value || !(value->is_object() || value->is_null())) {
      return http::WriteError(w, 400, kBadRecord);
    }
    history::Record rec;
    if (!json::Decode(*value, rec)) return http::WriteError(w, 400, kBadRecord);
    auto stored = hist_->Add(std::move(rec));
    if (!stored) return writeFault(w, stored.error());
    http::WriteJSON(w, 200, json::Encode(*stored));
  } else if (method == "DELETE") {
    // An id that cannot be read deletes nothing, like one that is not a number: only a request
    // without one clears the history.
    const std::optional<std::string> query_id = r.Query("id");
    const bool undecodable = !query_id && namesParameter(r.Target(), "id");
    std::string raw = query_id.value_or("");
    std::string_view id_text = platform::text::TrimSpace(raw);
    if (id_text.empty() && !undecodable) {
      if (auto done = hist_->Clear(); !done) return writeFault(w, done.error());
      return http::WriteJSON(w, 200, "{\"status\":\"cleared\"}");
    }
    // A sign and the digits up to the first other byte; no number, or one beyond int64, is 0.
    std::int64_t id = platform::text::LeadingInt(id_text).value_or(0);
    if (auto done = hist_->Delete(id); !done) return writeFault(w, done.error());
    json::Object o;
    o.Put("id", id);
    o.Put("status", std::string("deleted"));
    http::WriteJSON(w, 200, o.Encode());
  } else {
    http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
}

void Server::handleHistoryExport(http::ResponseWriter& w, http::Request& r) {
  if (r.Method() != "GET" && r.Method() != "HEAD") {
    return http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
  const std::string format = r.Query("format").value_or("csv");
  if (format != "csv" && format != "json") {
    return http::WriteError(w, 400, "{\"error\":\"unknown format\"}");
  }
  auto snapshot = hist_->Read();
  if (!snapshot) return writeFault(w, snapshot.error());
  const std::vector<history::Record> none;
  const auto& list = (*snapshot)->Records();
  const std::vector<history::Record>& records = list ? *list : none;
  const bool csv = format == "csv";
  w.Header().Set("Content-Type", csv ? "text/csv; charset=utf-8" : "application/json");
  w.Header().Set("Content-Disposition",
                 "attachment; filename=\"" +
                     history::ExportFileName(std::chrono::system_clock::now(), format) + "\"");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  // Made piece by piece from the shared records. A HEAD reply counts every byte for its length
  // and sends none, so it goes on when the writer refuses a piece.
  const bool head = r.Method() == "HEAD";
  const history::ExportSink sink = [&](std::string_view piece) { return w.Write(piece) || head; };
  if (csv) {
    history::StreamCSV(records, sink);
  } else {
    history::StreamJSON(records, sink);
  }
}

}  // namespace tarnvale::server
