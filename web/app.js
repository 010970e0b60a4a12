// Tarnvale page script: wires the card modules to the page and starts them. No libraries, no
// build step; the browser loads the modules by their own paths. Every outside text reaches the
// page through textContent, never as markup.
//
//   api.js         requests: addresses, JSON replies with exact history IDs, event streams
//   format.js      texts shared by the cards (rates, times)
//   stats.js       median, jitter, p90 and rounding of latency samples
//   responsiveness.js  latency under load: grade, texts, record keys, the LAN pinger
//   dom.js         elements by identifier
//   gauge.js       the gauge of both test cards
//   connection.js  connection card and badge
//   wan.js         line and thread controls, node picker, WAN test
//   compare.js     the comparison of the WAN lines side by side
//   insight.js     the WAN test's warnings (router CPU, other traffic) and its data budget
//   lan.js         LAN test
//   history.js     history table, trend chart, export and the posting of records
//   trend.js       the trend chart's model and drawing
//   fault.js       the texts of failed phases, and the failed figures of a record
//   poll.js        polling only while the page is visible

import { NO_STORE, requestJson } from "./api.js";
import { loadLines, setCompareBusy, toggleCompare } from "./compare.js";
import { pingBadge, refreshConnection } from "./connection.js";
import { $, setText } from "./dom.js";
import { nowTime } from "./format.js";
import { clearHistory, drawTrendLine, exportHistory, loadHistory, loadSchedule, retrySave } from "./history.js";
import { loadBudget } from "./insight.js";
import { runLanTest } from "./lan.js";
import { everyWhileVisible } from "./poll.js";
import { loadInterfaces, loadWanNodes, setServiceBusy, stopWanTest, toggleWanTest } from "./wan.js";

function tickClock() {
  setText("sb-time", nowTime());
}

// Whether the service runs a WAN test (a schedule, a comparison, another page): the start
// buttons wait while it does.
async function refreshStatus() {
  try {
    const j = await requestJson("/api/status", NO_STORE, { okOnly: true });
    setServiceBusy(j.running === true);
    setCompareBusy(j.running === true);
  } catch {
    // The buttons keep their state.
  }
}

// ---------- start-up ----------

tickClock();
setInterval(tickClock, 1000);
// The router is asked nothing while the tab is hidden; a tab shown again refreshes at once.
everyWhileVisible(refreshConnection, 3000, document);
everyWhileVisible(refreshStatus, 3000, document);
refreshConnection();
refreshStatus();
pingBadge();
loadInterfaces();
loadBudget();
loadLines();
const picker = $("node-picker");
picker.addEventListener("toggle", () => {
  if (picker.open) loadWanNodes();
});
loadHistory();
loadSchedule();
everyWhileVisible(loadSchedule, 30000, document);

$("btn-wan").onclick = async () => {
  await toggleWanTest();
  refreshStatus();
};
$("btn-wan-stop").onclick = stopWanTest;
$("btn-retry-save").onclick = retrySave;
$("btn-lan").onclick = runLanTest;
$("btn-cmp").onclick = toggleCompare;
$("btn-clear").onclick = clearHistory;
$("btn-export-csv").onclick = () => exportHistory("csv");
$("btn-export-json").onclick = () => exportHistory("json");
$("trend-line").onchange = drawTrendLine;
// The chart is drawn to the width it has; a new width redraws it once per frame at most.
let trendFrame = 0;
window.addEventListener("resize", () => {
  if (!trendFrame) {
    trendFrame = requestAnimationFrame(() => {
      trendFrame = 0;
      drawTrendLine();
    });
  }
});
