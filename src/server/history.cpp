#include <charconv>
#include <limits>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "server/server.hpp"

namespace tarnvale::server {
namespace {

namespace json = platform::json;

// Bodies beyond this are refused: a record is a few hundred bytes.
constexpr std::size_t kMaxRecordBody = 1 << 20;
constexpr std::string_view kBadRecord = "{\"error\":\"bad record\"}";

// An integer from the start of `s`: optional sign, then digits up to the first non-digit.
// No digit, or a value outside int64, gives 0.
std::int64_t leadingInt(std::string_view s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  std::size_t end = i;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == i) return 0;
  std::string digits(s.substr(i, end - i));
  if (s[0] == '-') digits.insert(digits.begin(), '-');
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc()) return 0;
  return v;
}

}  // namespace

void Server::handleHistory(http::ResponseWriter& w, http::Request& r) {
  w.Header().Set("Content-Type", "application/json");
  const std::string& method = r.Method();
  if (method == "GET") {
    std::string body = "{\"records\":" + json::Encode(hist_->List()) + "}";
    http::WriteJson(w, 200, body);
  } else if (method == "POST") {
    auto body = r.ReadAll(kMaxRecordBody);
    if (!body) return http::WriteError(w, 400, kBadRecord);
    auto value = json::ParseFirst(*body);
    if (!value || !(value->is_object() || value->is_null())) {
      return http::WriteError(w, 400, kBadRecord);
    }
    history::Record rec;
    if (!json::Decode(*value, rec)) return http::WriteError(w, 400, kBadRecord);
    http::WriteJson(w, 200, json::Encode(hist_->Add(std::move(rec))));
  } else if (method == "DELETE") {
    std::string raw = r.Query("id").value_or("");
    std::string_view id_text = platform::text::TrimSpace(raw);
    if (id_text.empty()) {
      hist_->Clear();
      return http::WriteJson(w, 200, "{\"status\":\"cleared\"}");
    }
    std::int64_t id = leadingInt(id_text);
    hist_->Delete(id);
    json::Object o;
    o.Put("id", id);
    o.Put("status", std::string("deleted"));
    http::WriteJson(w, 200, o.Encode());
  } else {
    http::WriteError(w, 405, "{\"error\":\"method not allowed\"}");
  }
}

}  // namespace tarnvale::server
