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

import { NO_STORE, api, parseJsonExactIds, requestJson } from "./api.js";
import { loadLines, renderCompare, setCompareBusy, toggleCompare } from "./compare.js";
import { pingBadge, refreshConnection, renderConnection } from "./connection.js";
import { $, setText } from "./dom.js";
import { fmtDateTime, fmtMBps, nowTime, pad2 } from "./format.js";
import { setGauge } from "./gauge.js";
import {
  clearHistory,
  delHistory,
  drawTrendLine,
  exportHistory,
  loadHistory,
  loadSchedule,
  postHistory,
  renderHistory,
  retrySave,
} from "./history.js";
import { loadBudget } from "./insight.js";
import { jitter, lanGauge, lanState, median, runLanOnce, runLanTest, stopLanTest } from "./lan.js";
import { everyWhileVisible } from "./poll.js";
import {
  handleWanSse,
  loadInterfaces,
  loadWanNodes,
  pickEndpoint,
  renderCandidates,
  setServiceBusy,
  stopWanTest,
  toggleWanTest,
  wanGauge,
  wanState,
} from "./wan.js";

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

// The page's state and functions stay reachable page-wide under their names, as they were when
// the page was one script: from the console, and by the browser tests. The state lives in the
// modules; these names read and write it there.
const PAGE_STATE = {
  wanGaugeMax: [wanGauge, "scale"],
  lanGaugeMax: [lanGauge, "scale"],
  wanRunning: [wanState, "running"],
  lanRunning: [lanState, "running"],
  selectedEndpoint: [wanState, "selectedEndpoint"],
  lastCandidates: [wanState, "lastCandidates"],
  nodesLoading: [wanState, "nodesLoading"],
  lanContinuous: [lanState, "continuous"],
  lanSamples: [lanState, "samples"],
};
for (const [name, [owner, key]] of Object.entries(PAGE_STATE)) {
  Object.defineProperty(globalThis, name, {
    get: () => owner[key],
    set: (v) => { owner[key] = v; },
    configurable: true,
  });
}
Object.assign(globalThis, {
  api, pad2, fmtMBps, nowTime, fmtDateTime, tickClock, setGauge, parseJsonExactIds,
  wanMaxRef: wanGauge.maxRef, lanMaxRef: lanGauge.maxRef,
  refreshConnection, renderConnection,
  loadInterfaces, loadWanNodes, renderCandidates, pickEndpoint, toggleWanTest, handleWanSse,
  median, jitter, runLanTest, stopLanTest, runLanOnce,
  postHistory, loadHistory, renderHistory, delHistory, clearHistory, exportHistory,
  loadLines, toggleCompare, renderCompare,
});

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
