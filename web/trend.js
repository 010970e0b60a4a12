// The trend chart of the history card: download and upload rate and latency under load of one
// WAN line over the last 30 days, drawn as inline SVG. trendLines and trendModel are pure (they
// run in node); drawTrend puts a model on the page.

import { recordFaults } from "./fault.js";
import { fmtDateTime, pad2 } from "./format.js";

export const TREND_DAYS = 30;
const DAY_MS = 86400000;
const SVG_NS = "http://www.w3.org/2000/svg";

// The three series: their key, legend text, axis ("rate" left, "ms" right) and unit.
export const TREND_SERIES = [
  { key: "down", label: "下载", axis: "rate", unit: "Mbps" },
  { key: "up", label: "上传", axis: "rate", unit: "Mbps" },
  { key: "lat", label: "负载延迟", axis: "ms", unit: "ms" },
];

// A record's time in ms: its "time" stamp, else its ID (Unix ns, exact digits or a number).
export function recordTime(rec) {
  const t = Date.parse(rec && rec.time);
  if (isFinite(t)) return t;
  const id = Number(rec && rec.id);
  return isFinite(id) && id > 0 ? id / 1e6 : NaN;
}

function finite(v) {
  return typeof v === "number" && isFinite(v);
}

// The latency under load of a record: the worse of its two directions; null when it has
// neither (records from before the measurement, or a test without transfer rounds).
// A failed round's figure is left out.
export function loadedLatency(rec) {
  const failed = recordFaults(rec);
  const vals = [failed.has("download") ? null : rec.loaded_down_ms, failed.has("upload") ? null : rec.loaded_up_ms].filter(finite);
  return vals.length ? Math.max(...vals) : null;
}

// WAN records of the window [now - 30 days, ...], each with its time; the end is now or the
// newest record, whichever is later (a router clock ahead of the browser's still shows its
// newest test).
function windowed(records, now) {
  const start = now - TREND_DAYS * DAY_MS;
  const out = [];
  for (const rec of records || []) {
    if (!rec || rec.type !== "wan") continue;
    const t = recordTime(rec);
    if (isFinite(t) && t >= start) out.push({ rec, t });
  }
  return out;
}

// A record's series key: its line's name over IPv4 (records without a family), the name and
// "/6" over IPv6, so the two families never share a series ("/" is in no interface's name).
export function trendKey(rec) {
  const line = (rec && rec.line) || "";
  return rec && rec.family === 6 ? line + "/6" : line;
}

// The selector's text for a series key.
export function trendLabel(key) {
  const v6 = key.endsWith("/6");
  const line = v6 ? key.slice(0, -2) : key;
  return (line || "--") + (v6 ? " · IPv6" : "");
}

// The series keys (trendKey) with WAN records in the window, the one tested most recently first.
export function trendLines(records, now) {
  const latest = new Map();
  for (const { rec, t } of windowed(records, now)) {
    const line = trendKey(rec);
    if (!latest.has(line) || latest.get(line) < t) latest.set(line, t);
  }
  return [...latest.entries()].sort((a, b) => b[1] - a[1]).map(([line]) => line);
}

// The smallest of 1, 2, 2.5, 5 × a power of ten that is at least v (1 for nothing above 0).
export function niceCeil(v) {
  if (!(v > 0)) return 1;
  const mag = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (m * mag >= v * (1 - 1e-12)) return m * mag;
  }
  return 10 * mag;
}

function tickText(v) {
  return Number.isInteger(v) ? String(v) : String(+v.toFixed(2));
}

// The chart of the series `line` (a trendKey) for a drawing area of width × height: the plot box, the axes' ticks,
// and per series its points ({ x, y, v, t, id }, oldest first) and path. One point per record
// with a value: every record has its two rates unless they failed, only records that measured
// it have a latency under load.
export function trendModel(records, line, now, { width = 1000, height = 220 } = {}) {
  const box = { left: 52, right: width - 52, top: 24, bottom: height - 26 };
  const recs = windowed(records, now)
    .filter(({ rec }) => trendKey(rec) === line)
    .sort((a, b) => a.t - b.t);
  const start = now - TREND_DAYS * DAY_MS;
  const end = Math.max(now, ...recs.map((r) => r.t));
  const values = {
    // A rate that failed is no point of the chart.
    down: (rec) => (finite(rec.download_mbps) && !recordFaults(rec).has("download") ? rec.download_mbps : null),
    up: (rec) => (finite(rec.upload_mbps) && !recordFaults(rec).has("upload") ? rec.upload_mbps : null),
    lat: loadedLatency,
  };
  const raw = {};
  for (const s of TREND_SERIES) {
    raw[s.key] = recs
      .map(({ rec, t }) => ({ v: values[s.key](rec), t, id: String(rec.id) }))
      .filter((p) => p.v !== null);
  }
  const top = {
    rate: niceCeil(Math.max(0, ...raw.down.map((p) => p.v), ...raw.up.map((p) => p.v))),
    ms: niceCeil(Math.max(0, ...raw.lat.map((p) => p.v))),
  };
  const x = (t) => box.left + ((t - start) / (end - start)) * (box.right - box.left);
  const y = (v, axis) => box.bottom - (Math.max(0, v) / top[axis]) * (box.bottom - box.top);
  const series = TREND_SERIES.map((s) => {
    const points = raw[s.key].map((p) => ({ ...p, x: x(p.t), y: y(p.v, s.axis) }));
    const path = points.map((p, i) => (i ? "L" : "M") + p.x.toFixed(1) + " " + p.y.toFixed(1)).join(" ");
    return { ...s, points, path };
  });
  // The latency axis is labelled only when there is a latency to read on it.
  const hasMs = raw.lat.length > 0;
  const yTicks = [0, 1, 2, 3, 4].map((i) => ({
    y: box.bottom - (i / 4) * (box.bottom - box.top),
    rate: tickText((top.rate * i) / 4),
    ms: hasMs ? tickText((top.ms * i) / 4) : null,
  }));
  // Day labels every 5 days back from the end (10 where they would crowd).
  const xTicks = [];
  const step = width < 600 ? 10 : 5;
  for (let k = 0; k <= TREND_DAYS; k += step) {
    const t = end - k * DAY_MS;
    const d = new Date(t);
    xTicks.unshift({ x: x(t), label: pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) });
  }
  return { box, width, height, start, end, series, yTicks, xTicks, hasMs, count: recs.length };
}

function el(name, attrs, text) {
  const e = document.createElementNS(SVG_NS, name);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
  if (text !== undefined) e.textContent = text;
  return e;
}

// Draws `model` into the <svg> `svg`, replacing what it showed; `empty` is the text for a
// line without records.
export function drawTrend(svg, model, empty) {
  const { box, width, height } = model;
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  const parts = [];
  for (const t of model.yTicks) {
    parts.push(el("line", { class: "tr-grid", x1: box.left, x2: box.right, y1: t.y, y2: t.y }));
    parts.push(el("text", { class: "tr-tick", x: box.left - 6, y: t.y + 4, "text-anchor": "end" }, t.rate));
    if (t.ms !== null) {
      parts.push(el("text", { class: "tr-tick", x: box.right + 6, y: t.y + 4, "text-anchor": "start" }, t.ms));
    }
  }
  parts.push(el("text", { class: "tr-unit", x: box.left - 6, y: box.top - 12, "text-anchor": "end" }, "Mbps"));
  if (model.hasMs) {
    parts.push(el("text", { class: "tr-unit", x: box.right + 6, y: box.top - 12, "text-anchor": "start" }, "ms"));
  }
  for (const t of model.xTicks) {
    parts.push(el("text", { class: "tr-tick", x: t.x, y: height - 8, "text-anchor": "middle" }, t.label));
  }
  for (const s of model.series) {
    if (s.points.length > 1) parts.push(el("path", { class: "tr-line tr-" + s.key, d: s.path }));
    for (const p of s.points) {
      const c = el("circle", { class: "tr-pt tr-" + s.key, cx: p.x.toFixed(1), cy: p.y.toFixed(1), r: 3, "data-id": p.id });
      c.appendChild(el("title", {}, fmtDateTime(new Date(p.t).toISOString()) + " · " + s.label + " " +
        (+p.v.toFixed(2)) + " " + s.unit));
      parts.push(c);
    }
  }
  if (!model.count) {
    parts.push(el("text", { class: "tr-empty", x: (box.left + box.right) / 2, y: (box.top + box.bottom) / 2, "text-anchor": "middle" }, empty));
  }
  svg.replaceChildren(...parts);
}
