/*
 * Checks the text that a history export produces as CSV and JSON, and the dated name given to the
 * export. Small inputs are compared byte for byte with literals, while 3000 records go through the
 * streaming functions, whose pieces are joined and compared with the whole text. EncodeFile from
 * the store is the reference for JSON, so the two must keep the same layout. The file name test
 * changes the process-wide TZ variable and puts it back at the end.
 */
#include "history/export.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "history/store_internal.hpp"

namespace tarnvale::history {
namespace {

using namespace internal;

// The text starts with a UTF-8 byte order mark, names 19 columns and ends in CRLF. A new column
// changes this literal and the expected rows below.
constexpr std::string_view kHeader =
    "\xEF\xBB\xBF"
    "id,type,line,isp,time,upload_mbps,download_mbps,latency_ms,jitter_ms,loss_pct,endpoint,"
    "loaded_down_ms,loaded_up_ms,grade,source,fault,egress_iface,egress_isp,family\r\n";

TEST(AppendCSVField, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string In, Want;
  } cases[] = {
      {"", ""},
      {"wan", "wan"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rlf\r\n", "\"cr\rlf\r\n\""},
      {"中国电信 上海", "中国电信 上海"},
      {"中国,电信", "\"中国,电信\""},
      {" spaced ", " spaced "},
      {"semi;colon\ttab", "semi;colon\ttab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    std::string out = "x";
    AppendCSVField(out, c.In);
    EXPECT_EQ(out, "x" + c.Want);
  }
}

TEST(ExportCSV, HeaderOnlyForNoRecords) { EXPECT_EQ(ExportCSV({}), kHeader); }

TEST(ExportCSV, RowsInOrderWithExactIDsAndEmptyCellsForLeftOutKeys) {
  Record wan;
  wan.ID = 1734278400123456789;  // above 2^53: a double would give ...456768
  wan.Type = "wan";
  wan.Line = "wan,1";
  wan.ISP = "中国\"电信\"\n上海";
  wan.Time = "2026-12-15T18:00:00+08:00";
  wan.UploadMbps = 45.67;
  wan.DownMbps = 512.5;
  wan.LatencyMs = 12.34;
  wan.JitterMs = 1e-7;
  wan.LossPct = 0;
  wan.Endpoint = "17.0.0.1";
  wan.LoadedDownMs = 38.2;
  wan.LoadedUpMs = 95.1;
  wan.Grade = "B";
  wan.Source = "schedule";
  Record lan;
  // A double would round this to 9007199254740992, so the row shows that the ID is written as an
  // integer.
  lan.ID = 9007199254740993;  // 2^53 + 1
  lan.Type = "lan";
  lan.Time = "2026-12-15T17:00:00+08:00";
  lan.DownMbps = 940;
  lan.LatencyMs = 0.5;
  std::string want(kHeader);
  want +=
      "1734278400123456789,wan,\"wan,1\",\"中国\"\"电信\"\"\n上海\",2026-12-15T18:00:00+08:00,"
      "45.67,512.5,12.34,1e-7,0,17.0.0.1,38.2,95.1,B,schedule,,,,\r\n";
  // Upload, jitter and loss were not set and still appear as 0, whereas the loaded latencies, also
  // unset, give empty cells.
  want += "9007199254740993,lan,,,2026-12-15T17:00:00+08:00,0,940,0.5,0,0,,,,,,,,,\r\n";
  EXPECT_EQ(ExportCSV({wan, lan}), want);
}

TEST(ExportCSV, EveryRowHasAsManyCellsAsTheHeader) {
  // Counted outside quotes: one more cell than commas.
  auto cells = [](std::string_view row) {
    std::size_t n = 1;
    bool quoted = false;
    for (char c : row) {
      // A doubled quote inside a cell flips the flag twice and leaves it as it was, so escaped
      // quotes need no case of their own.
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) ++n;
    }
    return n;
  };
  Record r;
  r.Type = "wan";
  r.ISP = ",,,";
  std::string csv = ExportCSV({r, Record{}});
  std::size_t header_end = csv.find("\r\n");
  const std::size_t want = cells(csv.substr(0, header_end));
  std::size_t pos = header_end + 2;
  int rows = 0;
  while (pos < csv.size()) {
    std::size_t end = csv.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(cells(csv.substr(pos, end - pos)), want);
    pos = end + 2;
    ++rows;
  }
  EXPECT_EQ(rows, 2);
}

TEST(ExportJSON, TheFileLayoutWithALineFeed) {
  Record r;
  r.ID = 1734278400123456789;
  r.Type = "lan";
  EXPECT_EQ(ExportJSON({r}), EncodeFile(std::vector<Record>{r}) + "\n");
  EXPECT_EQ(ExportJSON({}), "[]\n");
}

// A large export comes in pieces of about kExportPieceBytes that make up the whole text: the
// file's layout for JSON, one header and each record's row for CSV. A sink that refuses a
// piece gets no more.
TEST(ExportStream, LargeExportsComeInPiecesOfTheWholeText) {
  std::vector<Record> records;
  std::string rows;
  for (int i = 0; i < 3000; ++i) {
    Record r;
    r.ID = 1734278400123456789 + i;
    r.Type = i % 2 ? "wan" : "lan";
    r.ISP = std::string(static_cast<std::size_t>(i % 50), 'x') + ",\"";
    r.Time = "2026-12-15T18:00:00+08:00";
    r.DownMbps = i / 7.0;
    records.push_back(r);
    const std::string one = ExportCSV({r});
    // A one-record export repeats the header, so the header's length is cut off the front and only
    // the row is kept.
    rows += one.substr(ExportCSV({}).size());
  }
  const struct {
    const char* Name;
    bool (*Stream)(const std::vector<Record>&, const ExportSink&);
    std::string Want;
  } cases[] = {
      {"json", StreamJSON, EncodeFile(records) + "\n"},
      {"csv", StreamCSV, ExportCSV({}) + rows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> pieces;
    ASSERT_TRUE(c.Stream(records, [&](std::string_view p) {
      pieces.emplace_back(p);
      return true;
    }));
    std::string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 < pieces.size()) {
        // Only the last piece may be short. The others may pass the piece size by less than 1024
        // bytes, which leaves room for the record that crossed it.
        EXPECT_GE(pieces[i].size(), kExportPieceBytes);
        EXPECT_LT(pieces[i].size(), kExportPieceBytes + 1024);
      }
      whole += pieces[i];
    }
    EXPECT_GT(pieces.size(), 3u);
    EXPECT_EQ(whole, c.Want);

    int calls = 0;
    EXPECT_FALSE(c.Stream(records, [&](std::string_view) { return ++calls, false; }));
    EXPECT_EQ(calls, 1);
  }
}

TEST(ExportFileName, LocalDate) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; old serves afterwards only as a
  // flag.
  std::string saved = old ? old : "";
  // POSIX zone strings count west of UTC as positive, so CST-8 is eight hours east and 16:30 UTC
  // becomes 00:30 the next day.
  setenv("TZ", "CST-8", 1);
  tzset();
  // 2026-12-15T16:30:00Z is already the 16th at +08:00.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797352200));
  EXPECT_EQ(ExportFileName(t, "csv"), "tarnvale-history-20261216.csv");
  EXPECT_EQ(ExportFileName(t, "json"), "tarnvale-history-20261216.json");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(ExportFileName(t, "csv"), "tarnvale-history-20261215.csv");
  // An unset TZ and an empty one are different settings, so a variable that was absent is removed
  // again.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tarnvale::history
