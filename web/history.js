// The history card: records posted by both tests, shown newest first as the service lists
// them, deleted one by one (by exact ID) or all at once, the trend chart of one line over the
// last 30 days, the export of the whole history as a file, and the schedule's line.

import { NO_STORE, api, requestJson } from "./api.js";
import { $, setText } from "./dom.js";
import { FAILED, recordFaults } from "./fault.js";
import { BUSY_TEXT, fmtDateTime, fmtMBps, fmtMbps, ms1 } from "./format.js";
import { gradePill, gradeTitle, loadedText } from "./responsiveness.js";
import { drawTrend, trendLabel, trendLines, trendModel } from "./trend.js";

const TREND_EMPTY = "近 30 天暂无外网测速记录";
const TREND_HEIGHT = 220;

// The records the chart was last given, so that a change of line or of width redraws it.
export const trendState = { records: [] };

// Records the service did not keep, oldest first, for the retry button.
export const unsaved = [];

const SAVE_REASONS = {
  "history not saved": "路由器无法写入历史文件",
  "history unavailable": "路由器无法读取历史文件",
  "bad record": "记录格式有误",
};

// Why a post was not kept, from the service's reply (status and body), or from no reply.
export function saveFailureText(status, body) {
  if (status === 0) return "保存失败：无法连接路由器";
  let why = "";
  try {
    why = String(JSON.parse(body).error || "");
  } catch {
    why = String(body || "").trim();
  }
  return "保存失败：" + (SAVE_REASONS[why] || why || "路由器未说明原因") + "（HTTP " + status + "）";
}

async function sendRecord(body) {
  try {
    const r = await fetch(api("/api/history"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    });
    const text = await r.text();
    return r.ok ? "" : saveFailureText(r.status, text);
  } catch {
    return saveFailureText(0, "");
  }
}

function showSaveState(failure) {
  setText("hist-status", unsaved.length ? failure : "");
  $("btn-retry-save").hidden = unsaved.length === 0;
}

// Posts one record. A record the service did not keep (an error reply, or no reply) waits
// for the retry button, and the history card says why until every waiting one is saved.
export async function postHistory(rec) {
  const failure = await sendRecord(JSON.stringify(rec));
  if (failure) unsaved.push(rec);
  showSaveState(failure);
}

// The retry button: posts the waiting records again, in order, and reloads the table.
export async function retrySave() {
  const btn = $("btn-retry-save");
  btn.disabled = true;
  let failure = "";
  for (const rec of unsaved.splice(0)) {
    const f = await sendRecord(JSON.stringify(rec));
    if (f) {
      unsaved.push(rec);
      failure = f;
    }
  }
  btn.disabled = false;
  showSaveState(failure);
  await loadHistory();
}

export async function loadHistory() {
  try {
    const j = await requestJson("/api/history", NO_STORE, { exactIds: true });
    renderHistory((j && j.records) || []);
  } catch {
    // The table keeps what it showed.
  }
}

export function msOrDash(v) {
  const n = Number(v);
  return n && isFinite(n) ? ms1(n) : "--";
}

// A record's row before the delete link: whether it is a WAN record, and nine cells, each its
// text and class (undefined for none).
// text, class (undefined for none) and title (the rate in Mbps). A figure the record names in
// `fault` shows as FAILED.
export function historyCells(rec) {
  const r = rec || {};
  const wan = r.type === "wan";
  const failed = recordFaults(r);
  const rate = (phase, arrow, v, cls) => (failed.has(phase)
    ? [FAILED, cls + " failed"]
    : [arrow + fmtMBps(v), cls, fmtMbps(typeof v === "number" ? v : undefined)]);
  const lat = (v) => (failed.has("latency") ? [FAILED, "failed"] : [msOrDash(v)]);
  return {
    wan,
    cells: [
      [wan ? "外网" : "内网", "t-type"],
      // A test over IPv6 says so beside its line; IPv4 records carry no family.
      [r.line ? r.line + (r.family === 6 ? " · IPv6" : "") : "--", "line", r.line || ""],
      // A long ISP name is cut short on screen (its title has it whole).
      [r.isp || "--", "isp", r.isp || ""],
      [fmtDateTime(r.time)],
      rate("upload", "↑", r.upload_mbps, "up"),
      rate("download", "↓", r.download_mbps, "down"),
      lat(r.latency_ms),
      lat(r.jitter_ms),
      [Number(r.loss_pct || 0).toFixed(1) + "%"],
    ],
  };
}

// The column "负载延迟" of a record (after 丢包): both directions' latency under load, and the
// grade's pill (null without a grade). Old records without these keys show "--".
// A failed round's figure is left out.
export function loadedCell(rec) {
  const r = rec || {};
  const failed = recordFaults(r);
  return {
    text: loadedText(failed.has("download") ? null : r.loaded_down_ms, failed.has("upload") ? null : r.loaded_up_ms),
    pill: gradePill(r.grade),
  };
}

// The column headings, for the stacked rows of a narrow screen (each cell says what it is).
const HEADINGS = ["类型", "线路", "运营商", "时间", "上行速率", "下行速率", "延迟", "抖动", "丢包", "负载延迟", "操作"];

function cell(tr, text, cls, title) {
  const td = document.createElement("td");
  if (cls) td.className = cls;
  if (title) td.title = title;
  td.dataset.label = HEADINGS[tr.cells.length] || "";
  if (cls === "line" || cls === "isp") {
    // A table cell takes no width limit of its own; the text inside it can.
    const clip = document.createElement("span");
    clip.className = "clip";
    clip.textContent = text;
    td.appendChild(clip);
  } else {
    td.textContent = text;
  }
  tr.appendChild(td);
  return td;
}

// The number of records the table shows, for the question before clearing.
let shownCount = 0;

export function renderHistory(records) {
  shownCount = records.length;
  renderTrend(records);
  setText("hist-count", "共 " + records.length + " 条");
  const body = $("hist-body");
  if (!records.length) {
    const tr = document.createElement("tr");
    cell(tr, "暂无记录", "empty").colSpan = 11;
    body.replaceChildren(tr);
    return;
  }
  const rows = records.map((rec) => {
    const r = rec || {};
    const { wan, cells } = historyCells(r);
    const tr = document.createElement("tr");
    const [type] = cells.map(([text, cls, title]) => cell(tr, text, cls, title));
    const dot = document.createElement("span");
    dot.className = "dot" + (wan ? " wan" : "");
    type.insertBefore(dot, type.firstChild);
    const loaded = loadedCell(r);
    const td = cell(tr, loaded.text, "loaded");
    if (loaded.pill) {
      const pill = document.createElement("span");
      pill.className = loaded.pill.cls;
      pill.textContent = r.grade;
      pill.title = gradeTitle(null, r.grade);
      td.appendChild(pill);
    }
    // A link that the keyboard reaches (Tab) and works (Enter, Space), as a button does.
    const a = document.createElement("a");
    a.className = "del";
    a.textContent = "删除";
    a.setAttribute("role", "button");
    a.tabIndex = 0;
    a.setAttribute("aria-label", "删除 " + fmtDateTime(r.time) + " 的记录");
    a.addEventListener("click", () => delHistory(r.id));
    a.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        delHistory(r.id);
      }
    });
    cell(tr, "", "ops").appendChild(a);
    return tr;
  });
  body.replaceChildren(...rows);
}

export async function delHistory(id) {
  try {
    await fetch(api("/api/history?id=" + encodeURIComponent(String(id))), { method: "DELETE" });
  } catch {
    // The reload shows what is left.
  }
  await loadHistory();
}

// Clearing cannot be undone, so the button asks first.
export function clearQuestion(count) {
  return "确定清空全部 " + count + " 条历史记录吗？此操作无法撤销。";
}

export async function clearHistory() {
  if (!window.confirm(clearQuestion(shownCount))) return;
  try {
    await fetch(api("/api/history"), { method: "DELETE" });
  } catch {
    // The reload shows what is left.
  }
  await loadHistory();
}

// The line selector offers the lines tested in the window, each family apart, the most recent
// first; the selected entry stays selected while it is offered.
export function renderTrend(records) {
  trendState.records = records;
  const sel = $("trend-line");
  const lines = trendLines(records, Date.now());
  const keep = lines.includes(sel.value) ? sel.value : lines[0];
  sel.replaceChildren(...lines.map((line) => {
    const o = document.createElement("option");
    o.value = line;
    o.textContent = trendLabel(line);
    return o;
  }));
  sel.disabled = !lines.length;
  if (keep !== undefined) sel.value = keep;
  drawTrendLine();
}

export function drawTrendLine() {
  const svg = $("trend-svg");
  const width = Math.max(320, Math.round(svg.getBoundingClientRect().width) || 1000);
  const line = $("trend-line").value;
  drawTrend(svg, trendModel(trendState.records, line, Date.now(), { width, height: TREND_HEIGHT }), TREND_EMPTY);
}

export function exportPath(format) {
  return "/api/history/export?format=" + encodeURIComponent(format);
}

// Downloads the export; the service names the file.
export function exportHistory(format) {
  const a = document.createElement("a");
  a.href = api(exportPath(format));
  a.download = "";
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// "6h0m0s" → "6 小时", "1h30m0s" → "1 小时 30 分钟", "10m0s" → "10 分钟".
export function everyText(every) {
  const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:([\d.]+)s)?$/.exec(String(every || ""));
  if (!m || !every) return String(every || "--");
  const parts = [];
  if (Number(m[1])) parts.push(Number(m[1]) + " 小时");
  if (Number(m[2])) parts.push(Number(m[2]) + " 分钟");
  if (Number(m[3])) parts.push(Number(m[3]) + " 秒");
  return parts.join(" ") || "0 秒";
}

// The schedule's line under the card's title, "" when no schedule is on.
export function scheduleText(s) {
  if (!s || !s.enabled) return "";
  const head = "定时测速：每 " + everyText(s.every);
  if (s.state === "running") return head + "，正在测速";
  let text = head + "，下次 " + (s.next_run ? fmtDateTime(s.next_run) : "--");
  if (s.state === "waiting") text += "（" + BUSY_TEXT + "）";
  else if (s.state === "skipped") text += "（本月流量预算不足，已跳过）";
  return text;
}

// The last run the page has seen; a newer one brings its records into the table.
let seenLastRun;

export async function loadSchedule() {
  let s;
  try {
    s = await requestJson("/api/schedule", NO_STORE);
  } catch {
    return;  // the line keeps what it showed
  }
  const text = scheduleText(s);
  const line = $("sched-line");
  line.textContent = text;
  line.hidden = !text;
  const last = (s && s.last_run) || null;
  if (seenLastRun !== undefined && last !== seenLastRun) loadHistory();
  seenLastRun = last;
}
