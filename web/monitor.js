// The comparison card's line monitor strips: for each line the last 24 hours of the service's
// one-minute buckets as inline SVG, bars by median latency, loss marked above them, outages as
// shaded spans. stripModel is pure (it runs in node); loadStrips puts the strips on the page.

import { NO_STORE, requestJson } from "./api.js";
import { $ } from "./dom.js";

export const STRIP_HOURS = 24;
const MINUTE_MS = 60000;
const SPAN = STRIP_HOURS * 60;  // one SVG unit a minute
const HEIGHT = 32;              // bar area; the loss row sits above it
const LOSS = 4;
const SVG_NS = "http://www.w3.org/2000/svg";

const finite = (v) => typeof v === "number" && isFinite(v);

// The strip of one series: the bars (x in minutes from the window's start, h of HEIGHT scaled
// to the highest median), the minutes with loss (frac lost), the outages clipped to the
// window, and the figures of its summary (median of the medians, loss %, null when unknown).
export function stripModel(series, outages, now) {
  const start = now - SPAN * MINUTE_MS;
  const buckets = [];
  for (const b of (series && series.buckets) || []) {
    const t = Date.parse(b && b.t);
    if (!isFinite(t) || t < start || t > now) continue;
    buckets.push({ x: Math.floor((t - start) / MINUTE_MS), b });
  }
  const medians = buckets.map(({ b }) => b.median_ms).filter(finite);
  const top = medians.length ? Math.max(...medians) : 0;
  const bars = [];
  const loss = [];
  let samples = 0;
  let lost = 0;
  for (const { x, b } of buckets) {
    const s = finite(b.samples) ? b.samples : 0;
    const l = finite(b.lost) ? b.lost : 0;
    samples += s;
    lost += l;
    if (finite(b.median_ms) && top > 0) bars.push({ x, h: Math.max(1, (b.median_ms / top) * HEIGHT), ms: b.median_ms });
    if (l > 0) loss.push({ x, frac: l / (s + l) });
  }
  const spans = [];
  for (const o of outages || []) {
    if (!o || o.line !== series.line || o.family !== series.family) continue;
    const s = Date.parse(o.start);
    const e = o.end == null ? now : Date.parse(o.end);
    if (!isFinite(s) || !isFinite(e) || e < start || s > now) continue;
    const x0 = Math.max(0, (s - start) / MINUTE_MS);
    const x1 = Math.min(SPAN, (e - start) / MINUTE_MS);
    spans.push({ x: x0, w: Math.max(1, x1 - x0), open: o.end == null });
  }
  const sorted = [...medians].sort((a, b) => a - b);
  const n = sorted.length;
  const median = n ? (n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2) : null;
  return {
    bars, loss, outages: spans, top,
    medianMs: median == null ? null : Math.round(median * 100) / 100,
    lossPct: samples + lost ? Math.round((lost / (samples + lost)) * 10000) / 100 : null,
  };
}

// The summary beside a strip: "中位 12.5 ms · 丢包 0.3% · 中断 1 次".
export function stripSummary(model) {
  const parts = [model.medianMs == null ? "无数据" : "中位 " + model.medianMs + " ms"];
  if (model.lossPct != null) parts.push("丢包 " + model.lossPct + "%");
  if (model.outages.length) parts.push("中断 " + model.outages.length + " 次");
  return parts.join(" · ");
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

function drawStrip(series, model) {
  const row = document.createElement("div");
  row.className = "mon-row";
  const name = document.createElement("span");
  name.className = "mon-line";
  name.textContent = series.line + (series.family === 6 ? " (IPv6)" : "");
  const pic = svg("svg", { viewBox: `0 0 ${SPAN} ${HEIGHT + LOSS}`, preserveAspectRatio: "none", class: "mon-strip", role: "img" });
  const summary = stripSummary(model);
  pic.setAttribute("aria-label", series.line + " 24 小时延迟与丢包：" + summary);
  for (const o of model.outages) pic.appendChild(svg("rect", { x: o.x, y: 0, width: o.w, height: HEIGHT + LOSS, class: "mon-out" }));
  for (const b of model.bars) pic.appendChild(svg("rect", { x: b.x, y: LOSS + HEIGHT - b.h, width: 1, height: b.h, class: "mon-bar" }));
  for (const l of model.loss) pic.appendChild(svg("rect", { x: l.x, y: 0, width: 1, height: LOSS, class: "mon-loss", "fill-opacity": Math.max(0.3, l.frac) }));
  const text = document.createElement("span");
  text.className = "mon-sum";
  text.textContent = summary;
  row.append(name, pic, text);
  return row;
}

// Fetches the lines' last 24 hours and the outages and draws a strip per line; hides the box
// when the service has no monitor.
export async function loadStrips(lines) {
  const box = $("cmp-monitor");
  if (!box) return;
  let outages = [];
  const strips = [];
  let watched = [];
  try {
    // The series the monitor has: none when it is off, and then nothing more is asked.
    const all = await requestJson("/api/monitor", NO_STORE, { okOnly: true });
    watched = Array.isArray(all && all.series) ? all.series.filter((s) => s && s.family === 4).map((s) => s.line) : [];
  } catch {
    // An older service without a monitor.
  }
  for (const line of lines.filter((l) => watched.includes(l))) {
    try {
      const s = await requestJson("/api/monitor?line=" + encodeURIComponent(line) + "&family=4&hours=" + STRIP_HOURS, NO_STORE, { okOnly: true });
      if (s && Array.isArray(s.buckets)) strips.push(s);
    } catch {
      // No answer: no strip for it.
    }
  }
  if (strips.length) {
    try {
      const o = await requestJson("/api/monitor/outages", NO_STORE, { okOnly: true });
      outages = Array.isArray(o && o.outages) ? o.outages : [];
    } catch {
      // The strips without their outages.
    }
  }
  if (!strips.length) {
    box.hidden = true;
    box.replaceChildren();
    return;
  }
  const now = Date.now();
  const head = document.createElement("div");
  head.className = "mon-head";
  head.textContent = "线路监测（24 小时延迟与丢包，阴影为中断）";
  box.replaceChildren(head, ...strips.map((s) => drawStrip(s, stripModel(s, outages, now))));
  box.hidden = false;
}
