// The WAN card: the line and thread controls, the node picker, and the WAN test read from the
// service's event stream with a live gauge, posted to the history when it has a result.

import { NO_STORE, api, readEventStream, requestJson } from "./api.js";
import { refreshConnection } from "./connection.js";
import { $, setText } from "./dom.js";
import { firstPresent, fmtMBps, ms1 } from "./format.js";
import { Gauge } from "./gauge.js";
import { loadHistory, postHistory } from "./history.js";
import { showInsight } from "./insight.js";
import { loadedKeys, showLoaded, worseGrade } from "./responsiveness.js";

export const wanGauge = new Gauge("wan");

// selectedEndpoint: the node the user picked, empty for the automatic choice; lastCandidates:
// the list the picker shows last; nodesLoading: a probe of the picker is under way.
export const wanState = { running: false, selectedEndpoint: "", lastCandidates: [], nodesLoading: false };

const DEFAULT_THREADS = 8;

function clampThreads(n) {
  return Math.min(64, Math.max(1, n));
}

// The thread count of a test from the field's text: no number, or 0, gives the default.
export function threadCount(text) {
  const threads = parseInt(text, 10);
  return clampThreads(isNaN(threads) || threads === 0 ? DEFAULT_THREADS : threads);
}

export function interfaceLabel(it) {
  return it.ip ? it.name + " (" + it.ip + ")" : it.name;
}

// The thread field from the service's default, then one line option per WAN interface.
export async function loadInterfaces() {
  try {
    const j = await requestJson("/api/status", NO_STORE);
    const t = parseInt(j.wan_threads, 10);
    if (!isNaN(t)) $("wan-threads").value = clampThreads(t);
  } catch {
    // The field keeps its default.
  }
  try {
    const j = await requestJson("/api/interfaces", NO_STORE);
    const sel = $("wan-iface");
    (j.interfaces || []).forEach((it) => {
      const o = document.createElement("option");
      o.value = it.name;
      o.textContent = interfaceLabel(it);
      sel.appendChild(o);
    });
  } catch {
    // Only the automatic line is offered.
  }
}

// ---------- node picker ----------

// A candidate's row: its address, its note with the latency, and whether it can be picked.
export function candidateRow(cand) {
  const c = cand || {};
  let lat;
  if (typeof c.rtt_ms === "number") lat = ms1(c.rtt_ms);
  else lat = c.status === "ok" ? "—" : "不可达";
  const note = firstPresent(c.description, c.error) || "—";
  return { ip: c.ip || "", note: note + " · " + lat, pickable: c.status === "ok" };
}

function nodeNote(text) {
  const d = document.createElement("div");
  d.className = "node-note";
  d.textContent = text;
  return d;
}

function nodeRow(label, note, selected, onPick) {
  const d = document.createElement("div");
  d.className = "node-row" + (onPick ? "" : " off") + (selected ? " selected" : "");
  const a = document.createElement("span");
  a.className = "n-ip";
  a.textContent = label;
  const b = document.createElement("span");
  b.className = "n-note";
  b.textContent = note;
  d.appendChild(a);
  d.appendChild(b);
  if (onPick) d.addEventListener("click", onPick);
  return d;
}

export async function loadWanNodes() {
  if (wanState.nodesLoading) return;
  wanState.nodesLoading = true;
  const list = $("node-list");
  list.replaceChildren(nodeNote("探测中…"));
  try {
    const iface = $("wan-iface").value || "auto";
    renderCandidates(await requestJson("/api/wan/nodes?iface=" + encodeURIComponent(iface), NO_STORE, { okOnly: true }));
  } catch {
    list.replaceChildren(nodeNote("节点探测失败，请重试"));
  } finally {
    wanState.nodesLoading = false;
  }
}

export function renderCandidates(res) {
  const result = res || {};
  const picked = wanState.selectedEndpoint;
  wanState.lastCandidates = Array.isArray(result.candidates) ? result.candidates : [];
  const rows = [nodeRow("自动选择", "延迟最低优先", picked === "", () => pickEndpoint("", "自动选择"))];
  if (!wanState.lastCandidates.length) rows.push(nodeNote("未发现候选节点（默认 DNS 路径）"));
  wanState.lastCandidates.forEach((c) => {
    const row = candidateRow(c);
    const pick = row.pickable ? () => pickEndpoint(row.ip, row.ip) : null;
    rows.push(nodeRow(row.ip, row.note, picked !== "" && row.ip === picked, pick));
  });
  $("node-list").replaceChildren(...rows);
  if (picked === "") {
    const se = result.selected_endpoint || {};
    setText("node-current", se.ip ? "自动（" + se.ip + "）" : "自动选择");
  }
}

export function pickEndpoint(addr, label) {
  wanState.selectedEndpoint = addr;
  setText("node-current", label);
  renderCandidates({ candidates: wanState.lastCandidates, selected_endpoint: {} });
}

// ---------- WAN test ----------

// The test's request, its query keys in a fixed order; endpoint only when a node was picked.
export function wanTestPath(threads, line, endpoint) {
  let url = "/api/wan/test?dl=1&ul=1&latency=1&threads=" + threads + "&iface=" + encodeURIComponent(line);
  if (endpoint) url += "&endpoint=" + encodeURIComponent(endpoint);
  return url;
}

// The history record of a test's result; an absent value counts as 0 and loss is never measured.
// The latency under load follows, each key only when known.
export function wanRecord(res) {
  const resp = res.responsiveness || {};
  return {
    type: "wan",
    line: res.iface === "auto" ? "自动" : res.iface,
    isp: res.isp,
    upload_mbps: res.ul === undefined ? 0 : res.ul,
    download_mbps: res.dl === undefined ? 0 : res.dl,
    latency_ms: res.lat === undefined ? 0 : res.lat,
    jitter_ms: res.jit === undefined ? 0 : res.jit,
    loss_pct: 0,
    endpoint: res.endpoint,
    ...loadedKeys(resp.download, resp.upload),
  };
}

// The latency under load a test has told so far: each round's final figure once it has one,
// else its live median; and the worse grade of the rounds graded.
export function wanLoaded(res) {
  const resp = res.responsiveness || {};
  const live = res.loaded || {};
  const value = (phase) => {
    const final = resp[phase] && resp[phase].loaded_ms;
    if (typeof final === "number") return final;
    return typeof live[phase] === "number" ? live[phase] : null;
  };
  const grade = worseGrade(resp.download && resp.download.grade, resp.upload && resp.upload.grade);
  return { down: value("download"), up: value("upload"), grade };
}

// The row "负载延迟" and the pill.
function showWanLoaded(res) {
  const l = wanLoaded(res);
  showLoaded("wan", l.down, l.up, l.grade);
}

// A field the handling relies on; its absence fails the test like a broken stream.
function need(obj, key) {
  if (!obj || obj[key] === undefined || obj[key] === null) throw new Error("missing " + key);
  return obj[key];
}

// Collects one event of a test into res: the node, the figures, the latency under load and the
// insight of each round. Pure, so the comparison card reads its lines' tests the same way.
export function collectWanEvent(type, payload, res) {
  const msg = payload || {};
  switch (type) {
    case "endpoint":
      if (msg.selected_endpoint) {
        res.endpoint = msg.selected_endpoint.ip || "";
        res.isp = msg.selected_endpoint.description || "";
      }
      break;
    case "result":
      if (msg.phase === "latency") {
        const d = need(msg, "data");
        res.lat = need(d, "median");
        res.jit = need(d, "jitter");
      } else if (msg.phase === "download") {
        res.dl = need(need(msg, "data"), "mbps");
      } else if (msg.phase === "upload") {
        res.ul = need(need(msg, "data"), "mbps");
      }
      break;
    case "loaded":
      res.loaded = { ...res.loaded, [msg.phase]: msg.latency_ms };
      break;
    case "responsiveness":
      res.responsiveness = { ...res.responsiveness, [msg.phase]: msg };
      break;
    case "insight":
      res.insight = { ...res.insight, [msg.phase]: msg };
      break;
    default:
      break;
  }
}

// One event of the test: collects it in res and shows it.
export function handleWanSse(type, payload, res) {
  const msg = payload || {};
  collectWanEvent(type, msg, res);
  switch (type) {
    case "endpoint":
      renderCandidates(msg);
      setTimeout(refreshConnection, 500);
      break;
    case "progress": {
      const rate = msg.mbps === undefined || msg.mbps === null ? 0 : msg.mbps;
      setText(msg.phase === "download" ? "wan-dl" : "wan-ul", fmtMBps(rate));
      wanGauge.draw(rate);
      break;
    }
    case "result":
      if (msg.phase === "latency") {
        setText("wan-lat", ms1(res.lat));
        setText("wan-jit", ms1(res.jit));
      } else if (msg.phase === "download") {
        setText("wan-dl", fmtMBps(res.dl));
      } else if (msg.phase === "upload") {
        setText("wan-ul", fmtMBps(res.ul));
      }
      break;
    case "loaded":
    case "responsiveness":
      showWanLoaded(res);
      break;
    case "insight":
      showInsight(res.insight, { download: res.dl, upload: res.ul });
      break;
    case "complete":
      wanGauge.draw(Math.max(res.dl || 0, res.ul || 0));
      break;
    default:
      break;
  }
}

// The WAN button. A test cannot be stopped from the page; it ends with its stream.
export async function toggleWanTest() {
  if (wanState.running) return;
  wanState.running = true;
  const btn = $("btn-wan");
  btn.disabled = true;
  btn.textContent = "测速中…";

  const threads = threadCount($("wan-threads").value);
  $("wan-threads").value = threads;
  const line = $("wan-iface").value || "auto";

  wanGauge.restart();
  setText("wan-dl", "00.00 MB/s");
  setText("wan-ul", "00.00 MB/s");
  setText("wan-lat", "-- ms");
  setText("wan-jit", "-- ms");
  setText("wan-loss", "-- %");
  showLoaded("wan", null, null, null);
  showInsight({}, {});
  wanGauge.draw(0);

  const res = { dl: undefined, ul: undefined, lat: undefined, jit: undefined, endpoint: "", isp: "", iface: line };
  try {
    const r = await fetch(api(wanTestPath(threads, line, wanState.selectedEndpoint)));
    for await (const ev of readEventStream(r.body)) handleWanSse(ev.type, ev.data, res);
  } catch {
    setText("wan-gauge-num", "ERR");
  }

  // A reply without events (a refusal while another test runs) leaves no result to post.
  if (res.dl !== undefined || res.ul !== undefined) {
    await postHistory(wanRecord(res));
    await loadHistory();
  }

  wanState.running = false;
  btn.disabled = false;
  btn.textContent = "开始测速";
}
