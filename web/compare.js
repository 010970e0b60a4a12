// The comparison card "多线路对比": the service tests the chosen WAN lines one after another in
// one event stream; the card shows a live table with bars scaled to the best line and the run's
// warnings. The service writes each finished line's history record itself (so a closed tab
// loses none); the card reloads the history as each line ends. Each line's own test events are
// read as the WAN card reads its test. The helpers above the DOM part are pure, so they run in
// node.

import { NO_STORE, api, readEventStream, requestJson } from "./api.js";
import { $, setText } from "./dom.js";
import { FAILED } from "./fault.js";
import { BUSY_TEXT, besideMBps, fmtMBps, ms1 } from "./format.js";
import { loadHistory } from "./history.js";
import { loadStrips } from "./monitor.js";
import { everyWhileVisible } from "./poll.js";
import { gradePill, gradeTitle, loadedText } from "./responsiveness.js";
import { collectWanEvent, interfaceLabel, threadCount, wanLoaded } from "./wan.js";

export const COLUMNS = ["线路", "公网出口", "运营商", "下载", "上传", "延迟", "负载延迟", "评级"];
const EMPTY_TABLE = "选择线路后开始对比";

// running: a comparison is under way; ctl: its stream's abort controller; busy: the service
// runs a test that is not this card's (from /api/status).
export const compareState = { running: false, ctl: null, busy: false };

// A line's check-box label: name and address, and a note when the line is down.
export function lineLabel(line) {
  const l = line || {};
  return interfaceLabel({ name: l.name, ip: l.ipv4 }) + (l.up === false ? " · 未接通" : "");
}

// The comparison's request; the line names in the order chosen, each URL-encoded. The family
// is asked only for IPv6, so an IPv4 comparison asks as it always has.
export function comparePath(lines, threads, family) {
  let url = "/api/wan/compare?lines=" + lines.map(encodeURIComponent).join(",") +
    "&dl=1&ul=1&latency=1&threads=" + threads;
  if (String(family) === "6") url += "&families=6";
  return url;
}

// ---------- the run, from the stream's events ----------

function newRow(line) {
  return {
    line,
    state: "wait",
    egress: null,
    // The line's test as the WAN card collects it.
    res: { dl: undefined, ul: undefined, lat: undefined, jit: undefined, endpoint: "", isp: "", iface: line },
    live: {},
    summary: null,
  };
}

// A run over the lines asked for, each waiting.
export function newRun(lines) {
  return { rows: lines.map(newRow), current: null, warnings: [], done: false, error: "" };
}

// The row of a line; a line the page did not ask for (a name the service spells otherwise)
// gets its own row rather than being lost.
function rowOf(run, line) {
  let row = run.rows.find((r) => r.line === line);
  if (!row) {
    row = newRow(line);
    run.rows.push(row);
  }
  return row;
}

// Applies one event to the run. Returns the row of a line that just finished, else null.
export function applyCompareEvent(run, type, payload) {
  const msg = payload || {};
  switch (type) {
    case "line": {
      const row = rowOf(run, msg.line);
      run.current = null;
      if (msg.status === "done") {
        row.state = "done";
        return row;
      }
      // A line that is down is skipped without a test.
      if (msg.status === "skipped") {
        row.state = "skip";
        return null;
      }
      row.state = "run";
      run.current = row;
      return null;
    }
    case "egress":
      (msg.iface ? rowOf(run, msg.iface) : run.current || {}).egress = msg;
      return null;
    case "comparison":
      for (const s of Array.isArray(msg.lines) ? msg.lines : []) {
        const row = rowOf(run, s.line);
        row.summary = s;
        if (row.state !== "skip") row.state = s.fault === true ? "fault" : "done";
      }
      run.warnings = (Array.isArray(msg.warnings) ? msg.warnings : []).map(String);
      return null;
    case "complete":
      run.done = true;
      return null;
    case "error":
      run.error = String(msg.error || msg.message || "对比失败");
      return null;
    case "progress":
      if (run.current) run.current.live[msg.phase] = msg.mbps;
      return null;
    default:
      // The events of the current line's WAN test.
      if (run.current) collectWanEvent(type, msg, run.current.res);
      return null;
  }
}

const num = (v) => (typeof v === "number" && isFinite(v) ? v : null);

// A row's figures: the run's summary once the "comparison" event has it, else what the line's
// test has told so far (a round's rate while it runs).
function figures(row) {
  const s = row.summary;
  const e = row.egress || {};
  if (s) {
    return {
      publicIp: s.public_ip, isp: s.isp, down: num(s.download_mbps), up: num(s.upload_mbps), lat: num(s.latency_ms),
      loadedDown: num(s.loaded_down_ms), loadedUp: num(s.loaded_up_ms), grade: s.grade || null,
    };
  }
  const l = wanLoaded(row.res);
  const rate = (final, phase) => num(final) ?? num(row.live[phase]);
  return {
    publicIp: e.public_ip, isp: e.isp, down: rate(row.res.dl, "download"), up: rate(row.res.ul, "upload"),
    lat: num(row.res.lat), loadedDown: l.down, loadedUp: l.up, grade: l.grade,
  };
}

// A line's state: waiting, under test, skipped (down), finished, finished with a failed round.
const STATE_TAGS = { wait: "等待", run: "测速中", skip: "未接通", fault: "异常" };

// What the table shows: per line its state tag ("" when finished well) and the row's class, the
// cells' texts, the bars of download and upload as fractions of the best line's rate, and the grade's pill.
export function compareRows(run) {
  const figs = run.rows.map(figures);
  const best = (key) => Math.max(0, ...figs.map((f) => f[key] ?? 0));
  const bestDown = best("down");
  const bestUp = best("up");
  const bar = (v, top) => (v !== null && top > 0 ? v / top : null);
  // A rate as MB/s with its Mbps beside it; FAILED for a round the line's test reported failed.
  const rate = (v, failed) => (failed ? FAILED : v === null ? "--" : fmtMBps(v) + besideMBps(v));
  return run.rows.map((row, i) => {
    const f = figs[i];
    const faults = row.res.faults || {};
    return {
      line: row.line,
      tag: STATE_TAGS[row.state] || "",
      cls: row.state === "skip" || row.state === "fault" ? row.state : "",
      texts: [
        row.line,
        f.publicIp || "--",
        f.isp || "--",
        rate(f.down, faults.download),
        rate(f.up, faults.upload),
        faults.latency ? FAILED : f.lat === null ? "--" : ms1(f.lat),
        loadedText(faults.download ? null : f.loadedDown, faults.upload ? null : f.loadedUp),
      ],
      bars: { down: faults.download ? null : bar(f.down, bestDown), up: faults.upload ? null : bar(f.up, bestUp) },
      pill: gradePill(f.grade),
      gradeTitle: gradeTitle(null, f.grade),
    };
  });
}

// The line under the table while the run goes and once it has ended.
export function runStatus(run) {
  if (run.error) return run.error;
  if (run.done) return "对比完成";
  const row = run.current;
  if (row) return "正在测试 " + row.line + "（" + (run.rows.indexOf(row) + 1) + "/" + run.rows.length + "）";
  return "对比中…";
}

// ---------- the page ----------

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function emptyTable(text) {
  const td = el("td", "empty", text);
  td.colSpan = COLUMNS.length;
  const tr = el("tr");
  tr.appendChild(td);
  $("cmp-body").replaceChildren(tr);
}

function barCell(text, frac, cls) {
  const td = el("td", "cmp-rate " + cls);
  td.appendChild(el("span", "cmp-num", text));
  const track = el("span", "cmp-bar");
  const fill = el("span", "cmp-fill");
  fill.style.width = frac === null ? "0%" : (Math.max(0, Math.min(1, frac)) * 100).toFixed(1) + "%";
  track.appendChild(fill);
  td.appendChild(track);
  return td;
}

export function renderCompare(run) {
  const rows = compareRows(run).map((r) => {
    const tr = el("tr", r.cls);
    const name = el("td", "cmp-line", r.texts[0]);
    if (r.tag) name.appendChild(el("span", "cmp-tag", r.tag));
    tr.appendChild(name);
    tr.appendChild(el("td", "", r.texts[1]));
    tr.appendChild(el("td", "cmp-isp", r.texts[2]));
    tr.appendChild(barCell(r.texts[3], r.bars.down, "down"));
    tr.appendChild(barCell(r.texts[4], r.bars.up, "up"));
    tr.appendChild(el("td", "", r.texts[5]));
    tr.appendChild(el("td", "", r.texts[6]));
    const grade = el("td", "cmp-grade", r.pill ? "" : "--");
    if (r.pill) {
      const pill = el("span", r.pill.cls, r.pill.text);
      pill.title = r.gradeTitle;
      grade.appendChild(pill);
    }
    tr.appendChild(grade);
    // Each cell names its column, for the stacked rows of a narrow screen.
    [...tr.cells].forEach((td, i) => { td.dataset.label = COLUMNS[i]; });
    return tr;
  });
  if (rows.length) $("cmp-body").replaceChildren(...rows);
  else emptyTable(EMPTY_TABLE);
  const box = $("cmp-warn");
  box.replaceChildren(...run.warnings.map((w) => el("div", "insight-warn", w)));
  box.hidden = run.warnings.length === 0;
}

function checkedLines() {
  return [...$("cmp-lines").querySelectorAll("input[type=checkbox]")].filter((c) => c.checked).map((c) => c.value);
}

function setCompareButton(running) {
  const btn = $("btn-cmp");
  btn.textContent = running ? "停止对比" : "开始对比";
  btn.classList.toggle("stop", running);
  btn.disabled = !running && (checkedLines().length === 0 || compareState.busy);
  btn.title = !running && compareState.busy ? BUSY_TEXT : "";
  for (const c of $("cmp-lines").querySelectorAll("input[type=checkbox]")) c.disabled = running;
  const family = $("cmp-family");
  if (family) family.disabled = running;
}

// The lines as check boxes, those that are up checked.
export async function loadLines() {
  const box = $("cmp-lines");
  let lines = [];
  try {
    const j = await requestJson("/api/wan/lines", NO_STORE, { okOnly: true });
    lines = Array.isArray(j && j.lines) ? j.lines : [];
  } catch {
    // No lines to offer.
  }
  if (!lines.length) {
    box.replaceChildren(el("span", "cmp-note", "未发现可对比的线路"));
  } else {
    box.replaceChildren(...lines.map((l) => {
      const label = el("label", "check");
      const c = el("input");
      c.type = "checkbox";
      c.value = l.name;
      c.checked = l.up !== false;
      c.addEventListener("change", () => setCompareButton(compareState.running));
      label.appendChild(c);
      label.appendChild(document.createTextNode(lineLabel(l)));
      return label;
    }));
  }
  setCompareButton(compareState.running);
  const names = lines.map((l) => l.name);
  await loadStrips(names);
  // The strips follow the monitor's minutes while the page is looked at.
  if (!stopStrips && !$("cmp-monitor").hidden) stopStrips = everyWhileVisible(() => loadStrips(names), 60000, document);
}

let stopStrips = null;

// The service's test flag from /api/status: while another test runs, the start waits.
export function setCompareBusy(busy) {
  compareState.busy = busy && !compareState.running;
  setCompareButton(compareState.running);
}

// The button while a comparison runs: the stream is cut, which ends the run at the service.
export function stopCompare() {
  if (compareState.ctl) compareState.ctl.abort();
}

// The status line for a comparison the service refused: busy, or its reason (a line it does
// not know, no lines at all).
async function refusalText(reply) {
  if (reply.status === 409) {
    await reply.arrayBuffer();
    return BUSY_TEXT;
  }
  let why = "";
  try {
    why = String(JSON.parse(await reply.text()).error || "");
  } catch {
    // No reason given.
  }
  return "对比失败" + (why ? "（" + why + "）" : "");
}

export async function toggleCompare() {
  if (compareState.running) {
    stopCompare();
    return;
  }
  const lines = checkedLines();
  if (!lines.length) return;
  compareState.running = true;
  const ctl = new AbortController();
  compareState.ctl = ctl;
  setCompareButton(true);

  const run = newRun(lines);
  renderCompare(run);
  setText("cmp-status", runStatus(run));
  try {
    const r = await fetch(api(comparePath(lines, threadCount($("wan-threads").value), $("cmp-family").value)), { signal: ctl.signal });
    if (!r.ok) {
      run.error = await refusalText(r);
    } else {
      for await (const ev of readEventStream(r.body)) {
        const finished = applyCompareEvent(run, ev.type, ev.data);
        renderCompare(run);
        setText("cmp-status", runStatus(run));
        // The service has written the line's record (or none, when nothing was measured).
        if (finished) await loadHistory();
      }
      if (!run.done && !run.error) run.error = "对比中断";
    }
  } catch {
    if (!run.error) run.error = ctl.signal.aborted ? "已停止" : "对比中断";
  }
  setText("cmp-status", runStatus(run));
  compareState.running = false;
  compareState.ctl = null;
  setCompareButton(false);
}
