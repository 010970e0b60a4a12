// The WAN card: the line and thread controls, the node picker, and the WAN test read from the
// service's event stream with a live gauge, posted to the history when it has a result.

import { NO_STORE, api, readEventStream, requestJson } from "./api.js";
import { refreshConnection } from "./connection.js";
import { $, setText, showFigure, showInstead, showMessages, showRate } from "./dom.js";
import { FAILED, PHASES, failedPhases, faultText } from "./fault.js";
import { BROKEN_TEXT, BUSY_TEXT, firstPresent, ms1 } from "./format.js";
import { Gauge, largerLabel } from "./gauge.js";
import { loadHistory, postHistory } from "./history.js";
import { showInsight } from "./insight.js";
import { gradeTitle, loadedKeys, showLoaded, worseGrade } from "./responsiveness.js";

export const wanGauge = new Gauge("wan");

// selectedEndpoint: the node the user picked, empty for the automatic choice; lastCandidates:
// the list the picker shows last; nodesLoading: a probe of the picker is under way.
// ctl: the running test's abort controller (the stop button).
export const wanState = { running: false, selectedEndpoint: "", lastCandidates: [], nodesLoading: false, ctl: null };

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

// The test's request, its query keys in a fixed order; endpoint only when a node was picked,
// family only for IPv6 (an IPv4 test asks as the specified page does).
export function wanTestPath(threads, line, endpoint, family) {
  let url = "/api/wan/test?dl=1&ul=1&latency=1&threads=" + threads + "&iface=" + encodeURIComponent(line);
  if (endpoint) url += "&endpoint=" + encodeURIComponent(endpoint);
  if (String(family) === "6") url += "&family=6";
  return url;
}

// The rounds' summaries of latency under load, without those of a failed round (its latency
// was not under load, and it has no grade).
function soundRounds(res) {
  const resp = res.responsiveness || {};
  const faults = res.faults || {};
  return { download: faults.download ? undefined : resp.download, upload: faults.upload ? undefined : resp.upload };
}

// The history record of a test's result; an absent value counts as 0 and loss is never measured.
// The latency under load follows, each key only when known, then the failed phases.
export function wanRecord(res) {
  const resp = soundRounds(res);
  const failed = failedPhases(res.faults);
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
    ...(failed.length ? { fault: failed.join(",") } : {}),
    ...(res.family === 6 ? { family: 6 } : {}),
  };
}

// Whether a finished test leaves a record: it brought a download or upload result (a 0
// counts), and not every phase it ran failed.
export function wanPosts(res) {
  if (res.dl === undefined && res.ul === undefined) return false;
  return failedPhases(res.faults).length < PHASES.length;
}

// The latency under load a test has told so far: each round's final figure once it has one,
// else its live median; and the worse grade of the rounds graded.
export function wanLoaded(res) {
  const resp = soundRounds(res);
  const live = res.loaded || {};
  const faults = res.faults || {};
  const value = (phase) => {
    if (faults[phase]) return null;
    const final = resp[phase] && resp[phase].loaded_ms;
    if (typeof final === "number") return final;
    return typeof live[phase] === "number" ? live[phase] : null;
  };
  const grade = worseGrade(resp.download && resp.download.grade, resp.upload && resp.upload.grade);
  return { down: value("download"), up: value("upload"), grade };
}

// The row "负载延迟" and the pill, whose title tells what the worse direction's grade means.
function showWanLoaded(res) {
  const l = wanLoaded(res);
  showLoaded("wan", l.down, l.up, l.grade, gradeTitle(soundRounds(res)));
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
    case "fault":
      res.faults = { ...res.faults, [msg.phase]: msg };
      break;
    default:
      break;
  }
}

// The card's message lines of a test: each failed phase with its cause, then how the test
// ended when that needs a word (`end`: "busy", "broken", "stopped", "cut", "refused" with
// `status`).
export function wanMessages(res, end) {
  const lines = failedPhases(res.faults).map((p) => ({ text: faultText(res.faults[p]), kind: "err" }));
  const e = end || {};
  if (e.kind === "busy") lines.push({ text: BUSY_TEXT + "（定时测速或多线路对比），请稍后再试", kind: "err" });
  else if (e.kind === "broken") lines.push({ text: BROKEN_TEXT, kind: "err" });
  else if (e.kind === "cut") lines.push({ text: "测速未完成：路由器提前结束了测速", kind: "err" });
  else if (e.kind === "refused") lines.push({ text: "测速未能开始（HTTP " + e.status + "）", kind: "err" });
  else if (e.kind === "stopped") lines.push({ text: "已停止测速，本次结果不保存", kind: "" });
  return lines;
}

// Which figure elements a failed phase turns into FAILED.
const FAILED_FIGURES = { latency: ["wan-lat", "wan-jit"], download: ["wan-dl"], upload: ["wan-ul"] };

// One event of the test: collects it in res and shows it.
export function handleWanSse(type, payload, res) {
  const msg = payload || {};
  collectWanEvent(type, msg, res);
  switch (type) {
    case "endpoint":
      renderCandidates(msg);
      setTimeout(refreshConnection, 500);
      break;
    case "phase":
      if (msg.phase === "latency") wanGauge.label("延迟");
      else if (msg.phase === "download" || msg.phase === "upload") wanGauge.label(msg.phase === "download" ? "下载" : "上传");
      break;
    case "progress": {
      const rate = msg.mbps === undefined || msg.mbps === null ? 0 : msg.mbps;
      showRate(msg.phase === "download" ? "wan-dl" : "wan-ul", rate);
      wanGauge.label(msg.phase === "download" ? "下载" : "上传");
      wanGauge.draw(rate);
      break;
    }
    case "result":
      if (msg.phase === "latency") {
        showFigure("wan-lat", ms1(res.lat));
        showFigure("wan-jit", ms1(res.jit));
      } else if (msg.phase === "download") {
        showRate("wan-dl", res.dl);
      } else if (msg.phase === "upload") {
        showRate("wan-ul", res.ul);
      }
      break;
    case "loaded":
    case "responsiveness":
      showWanLoaded(res);
      break;
    case "insight":
      showInsight(res.insight, { download: res.dl, upload: res.ul });
      break;
    case "fault":
      if (FAILED_FIGURES[msg.phase]) showInstead(FAILED, ...FAILED_FIGURES[msg.phase]);
      showWanLoaded(res);
      showMessages("wan-msg", wanMessages(res));
      break;
    case "complete": {
      // The larger of the two rates, as measured: a failed round's 0 is not among them.
      const f = res.faults || {};
      const dl = f.download ? 0 : res.dl || 0;
      const ul = f.upload ? 0 : res.ul || 0;
      wanGauge.draw(Math.max(dl, ul));
      wanGauge.label(failedPhases(f).length === PHASES.length ? "测速失败" : largerLabel(dl, ul));
      break;
    }
    default:
      break;
  }
}

function setWanRunning(running) {
  const btn = $("btn-wan");
  btn.disabled = running || serviceBusy.wan;
  btn.textContent = running ? "测速中…" : "开始测速";
  btn.title = !running && serviceBusy.wan ? BUSY_TEXT : "";
  $("btn-wan-stop").hidden = !running;
}

// The service runs a test that is not this page's (a schedule, a comparison, another page):
// the start buttons wait, with the reason as their title. Set from /api/status.
export const serviceBusy = { wan: false };

export function setServiceBusy(busy) {
  serviceBusy.wan = busy && !wanState.running;
  if (!wanState.running) setWanRunning(false);
}

// The stop button of a running test: the stream is cut, which ends the test at the service.
export function stopWanTest() {
  if (wanState.ctl) wanState.ctl.abort();
}

// The WAN button. The test ends with its stream, or when the stop button cuts it.
export async function toggleWanTest() {
  if (wanState.running) return;
  wanState.running = true;
  const ctl = new AbortController();
  wanState.ctl = ctl;
  setWanRunning(true);

  const threads = threadCount($("wan-threads").value);
  $("wan-threads").value = threads;
  const line = $("wan-iface").value || "auto";

  wanGauge.restart();
  showRate("wan-dl", undefined);
  showRate("wan-ul", undefined);
  showFigure("wan-lat", "-- ms");
  showFigure("wan-jit", "-- ms");
  setText("wan-loss", "-- %");
  showLoaded("wan", null, null, null);
  showInsight({}, {});
  showMessages("wan-msg", []);
  wanGauge.label("");
  wanGauge.draw(0);

  const familyField = $("wan-family");
  const family = familyField && familyField.value === "6" ? 6 : 4;
  const res = { dl: undefined, ul: undefined, lat: undefined, jit: undefined, endpoint: "", isp: "", iface: line, family };
  let end = null;
  try {
    const r = await fetch(api(wanTestPath(threads, line, wanState.selectedEndpoint, family)), { signal: ctl.signal });
    // A refusal carries no events: no result, no "ERR", but a word why.
    if (r.status === 409) end = { kind: "busy" };
    else if (!r.ok) end = { kind: "refused", status: r.status };
    let complete = false;
    for await (const ev of readEventStream(r.body)) {
      handleWanSse(ev.type, ev.data, res);
      if (ev.type === "complete") complete = true;
    }
    if (!end && !complete) end = { kind: "cut" };
  } catch {
    if (ctl.signal.aborted) {
      end = { kind: "stopped" };
    } else {
      setText("wan-gauge-num", "ERR");
      wanGauge.label("连接断开");
      end = { kind: "broken" };
    }
  }
  showMessages("wan-msg", wanMessages(res, end));

  // A stopped test is left unsaved: its phases did not run to their end.
  if (!ctl.signal.aborted && wanPosts(res)) {
    await postHistory(wanRecord(res));
    await loadHistory();
  }

  wanState.running = false;
  wanState.ctl = null;
  setWanRunning(false);
}
