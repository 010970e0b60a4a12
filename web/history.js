// The history card: records posted by both tests, shown newest first as the service lists
// them, deleted one by one (by exact ID) or all at once, the trend chart of one line over the
// last 30 days, and the export of the whole history as a file.

import { NO_STORE, api, requestJson } from "./api.js";
import { $, setText } from "./dom.js";
import { fmtDateTime, fmtMBps, ms1 } from "./format.js";
import { drawTrend, trendLines, trendModel } from "./trend.js";

const TREND_EMPTY = "近 30 天暂无外网测速记录";
const TREND_HEIGHT = 220;

// The records the chart was last given, so that a change of line or of width redraws it.
export const trendState = { records: [] };

// Posts one record. A record the service did not keep (an error reply, or no reply) shows
// "保存失败" in the history card until a later post is saved.
export async function postHistory(rec) {
  const body = JSON.stringify(rec);
  try {
    const r = await fetch(api("/api/history"), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body,
    });
    setText("hist-status", r.ok ? "" : "保存失败");
    await r.arrayBuffer();
  } catch {
    setText("hist-status", "保存失败");
  }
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
export function historyCells(rec) {
  const r = rec || {};
  const wan = r.type === "wan";
  return {
    wan,
    cells: [
      [wan ? "外网" : "内网", "t-type"],
      [r.line || "--"],
      [r.isp || "--"],
      [fmtDateTime(r.time)],
      ["↑" + fmtMBps(r.upload_mbps), "up"],
      ["↓" + fmtMBps(r.download_mbps), "down"],
      [msOrDash(r.latency_ms)],
      [msOrDash(r.jitter_ms)],
      [Number(r.loss_pct || 0).toFixed(1) + "%"],
    ],
  };
}

function cell(tr, text, cls) {
  const td = document.createElement("td");
  if (cls) td.className = cls;
  td.textContent = text;
  tr.appendChild(td);
  return td;
}

export function renderHistory(records) {
  renderTrend(records);
  setText("hist-count", "共 " + records.length + " 条");
  const body = $("hist-body");
  if (!records.length) {
    const tr = document.createElement("tr");
    cell(tr, "暂无记录", "empty").colSpan = 10;
    body.replaceChildren(tr);
    return;
  }
  const rows = records.map((rec) => {
    const r = rec || {};
    const { wan, cells } = historyCells(r);
    const tr = document.createElement("tr");
    const [type] = cells.map(([text, cls]) => cell(tr, text, cls));
    const dot = document.createElement("span");
    dot.className = "dot" + (wan ? " wan" : "");
    type.insertBefore(dot, type.firstChild);
    const a = document.createElement("a");
    a.className = "del";
    a.textContent = "删除";
    a.setAttribute("role", "button");
    a.addEventListener("click", () => delHistory(r.id));
    cell(tr, "").appendChild(a);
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

export async function clearHistory() {
  try {
    await fetch(api("/api/history"), { method: "DELETE" });
  } catch {
    // The reload shows what is left.
  }
  await loadHistory();
}

// The line selector offers the lines tested in the window, the most recent first; the selected
// line stays selected while it is offered.
export function renderTrend(records) {
  trendState.records = records;
  const sel = $("trend-line");
  const lines = trendLines(records, Date.now());
  const keep = lines.includes(sel.value) ? sel.value : lines[0];
  sel.replaceChildren(...lines.map((line) => {
    const o = document.createElement("option");
    o.value = line;
    o.textContent = line || "--";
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
