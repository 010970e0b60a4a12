// The LAN card: the browser times its own path to the router (pings, a download it counts as
// it streams in, an upload), once or round after round until stopped.

import { NO_STORE, api, requestJson } from "./api.js";
import { $, setText, showFigure, showInstead, showMessages, showRate } from "./dom.js";
import { FAILED, PHASES } from "./fault.js";
import { BROKEN_TEXT, ms1 } from "./format.js";
import { Gauge, largerLabel } from "./gauge.js";
import { loadHistory, postHistory } from "./history.js";
import { Pinger, gradeTitle, loadedKeys, showLoaded, summarize, timedFetch, worseGrade } from "./responsiveness.js";
import { jitter, median } from "./stats.js";

export { jitter, median };

export const lanGauge = new Gauge("lan");

// continuous: the running test repeats its rounds; samples: the results of its finished rounds.
export const lanState = { running: false, continuous: false, samples: [] };

const PINGS = 10;
const TICK_MS = 200;
const UPLOAD_BYTES = 104857600;
const DEFAULT_SECS = 10;

// Megabits per second in decimal units for bytes moved in a number of milliseconds.
export function rateMbps(bytes, ms) {
  const secs = ms / 1000;
  return secs > 0 ? bytes * 8 / (secs * 1e6) : 0;
}

function mbpsSince(bytes, startMs) {
  return rateMbps(bytes, performance.now() - startMs);
}

// The download's length from the duration selector; no number, or 0, gives the default.
export function lanSeconds(text) {
  return parseInt(text, 10) || DEFAULT_SECS;
}

// One ping under load, as the idle pings are sent; resolves with its network time.
function lanPing(signal) {
  return timedFetch(api("/api/lan/ping?_=" + Date.now()), { ...NO_STORE, signal });
}

function statsOf(values) {
  let sum = 0;
  values.forEach((v) => { sum += v; });
  return { min: Math.min(...values), max: Math.max(...values), avg: sum / values.length };
}

// The `fault` key of a record whose phases in `failed` (a list or set) failed; none without.
export function faultKey(failed) {
  const f = PHASES.filter((p) => failed && (failed.has ? failed.has(p) : failed.includes(p)));
  return f.length ? { fault: f.join(",") } : {};
}

// The record of one single round; `loaded` (from loadedKeys) adds the latency under load,
// `failed` the phases that failed.
export function lanRecord(dl, ul, lat, jit, loaded = {}, failed = []) {
  return {
    type: "lan", line: "", isp: "",
    upload_mbps: ul, download_mbps: dl, latency_ms: lat, jitter_ms: jit,
    loss_pct: 0, endpoint: "", ...loaded, ...faultKey(failed),
  };
}

// Whether a round or a test whose phases in `failed` failed leaves a record: not when every
// phase failed (nothing was measured).
export function lanPosts(failed) {
  return PHASES.some((p) => !failed.includes(p));
}

function meanOf(values) {
  const known = values.filter((v) => typeof v === "number");
  if (!known.length) return undefined;
  let sum = 0;
  known.forEach((v) => { sum += v; });
  return sum / known.length;
}

// The latency under load over the rounds of a continuous test: the mean of each direction over
// the rounds that know it, and the worst grade.
export function loadedOverRounds(samples) {
  const out = {};
  const down = meanOf(samples.map((s) => s.loaded && s.loaded.loaded_down_ms));
  const up = meanOf(samples.map((s) => s.loaded && s.loaded.loaded_up_ms));
  if (down !== undefined) out.loaded_down_ms = down;
  if (up !== undefined) out.loaded_up_ms = up;
  const grade = samples.reduce((g, s) => worseGrade(g, s.loaded && s.loaded.grade), null);
  if (grade) out.grade = grade;
  return out;
}

// The phases that failed in every round of a continuous test.
export function failedOverRounds(samples) {
  return PHASES.filter((p) => samples.length > 0 && samples.every((s) => (s.failed || []).includes(p)));
}

// The one record of a continuous test: means over its rounds, and the download and upload
// spread in extra (which the service does not store). A figure that failed in a round is left
// out of its mean; one that failed in every round is 0 and named in `fault`.
export function lanSummary(samples) {
  const sound = (phase) => {
    const ok = samples.filter((s) => !(s.failed || []).includes(phase));
    return ok.length ? ok : null;
  };
  const over = (phase, key) => {
    const ok = sound(phase);
    return ok ? statsOf(ok.map((s) => s[key])) : { min: 0, max: 0, avg: 0 };
  };
  const dl = over("download", "dl");
  const ul = over("upload", "ul");
  const lat = over("latency", "lat");
  const jit = over("latency", "jit");
  return {
    type: "lan",
    line: "持续×" + samples.length,
    isp: "",
    upload_mbps: ul.avg,
    download_mbps: dl.avg,
    latency_ms: lat.avg,
    jitter_ms: jit.avg,
    loss_pct: 0,
    endpoint: "",
    ...loadedOverRounds(samples),
    ...faultKey(failedOverRounds(samples)),
    extra: JSON.stringify({
      dl_min: dl.min, dl_max: dl.max, dl_avg: dl.avg,
      ul_min: ul.min, ul_max: ul.max, ul_avg: ul.avg,
    }),
  };
}

function setLanButton(running) {
  const btn = $("btn-lan");
  btn.textContent = running ? "停止测速" : "开始测速";
  btn.onclick = running ? stopLanTest : runLanTest;
  btn.classList.toggle("stop", running);
}

// The LAN button while ready. The check box is read once here.
export async function runLanTest() {
  if (lanState.running) return;
  lanState.continuous = $("lan-continuous").checked;
  lanState.samples = [];
  lanState.running = true;
  setLanButton(true);

  do {
    await runLanOnce();
  } while (lanState.running && lanState.continuous);

  if (lanState.continuous && lanState.samples.length && lanPosts(failedOverRounds(lanState.samples))) {
    await postHistory(lanSummary(lanState.samples));
    await loadHistory();
  }

  lanState.running = false;
  lanState.continuous = false;
  setLanButton(false);
  lanGauge.draw(0);
  lanGauge.label("");
}

// The LAN button while a test runs: the round stops at its next check (before each ping, after
// the pings, after the download); a download runs to its end, a begun upload completes its round.
export function stopLanTest() {
  lanState.running = false;
}

export async function runLanOnce() {
  const secs = lanSeconds($("lan-dur").value);

  lanGauge.restart();
  showRate("lan-dl", undefined);
  showRate("lan-ul", undefined);
  showFigure("lan-ping", "-- ms");
  showFigure("lan-jitter", "-- ms");
  showLoaded("lan", null, null, null);
  showMessages("lan-msg", []);
  lanGauge.label("");
  lanGauge.draw(0);
  // The phases that failed: a figure shown and recorded as a failure, not as a measured 0.
  const failed = [];
  const messages = [];
  let dl = 0;
  let ul = 0;
  let lat = 0;
  let jit = 0;
  // The pings while each transfer runs, graded against this round's idle pings.
  let idle = null;
  const loaded = { download: null, upload: null };
  const live = { download: null, upload: null };
  const showLive = () => showLoaded("lan", live.download, live.upload,
    worseGrade(loaded.download && loaded.download.grade, loaded.upload && loaded.upload.grade), gradeTitle(loaded));
  const pingUnderLoad = (phase) => new Pinger(lanPing, (samples) => {
    live[phase] = median(samples);
    showLive();
  });
  const finish = async (pinger, phase) => {
    const got = await pinger.stop();
    loaded[phase] = summarize(idle, got.samples, got.lost);
    live[phase] = loaded[phase].loaded_ms;
    showLive();
  };

  try {
    // The card shows each ping's time until its reply arrived; the grade compares network
    // times (see timedFetch), idle against loaded, so each ping keeps both.
    const pings = [];
    const netPings = [];
    for (let i = 0; i < PINGS && lanState.running; i++) {
      const t0 = performance.now();
      try {
        const net = await timedFetch(api("/api/lan/ping?_=" + Date.now()), NO_STORE);
        pings.push(performance.now() - t0);
        netPings.push(net);
      } catch {
        // A lost ping is left out.
      }
    }
    if (pings.length) {
      lat = median(pings);
      jit = jitter(pings);
      idle = median(netPings);
      showFigure("lan-ping", ms1(lat));
      showFigure("lan-jitter", ms1(jit));
    } else if (lanState.running) {
      // Every ping of a round that was not stopped failed.
      failed.push("latency");
      showInstead(FAILED, "lan-ping", "lan-jitter");
      messages.push({ text: "延迟测试失败：路由器没有应答", kind: "err" });
    }
    if (!lanState.running) return;

    const start = performance.now();
    let got = 0;
    lanGauge.label("下载");
    const timer = setInterval(() => {
      const rateNow = mbpsSince(got, start);
      showRate("lan-dl", rateNow);
      lanGauge.draw(rateNow);
    }, TICK_MS);
    let downPings = null;
    let rate;
    try {
      const asked = fetch(api("/api/lan/download?secs=" + secs + "&_=" + Date.now()), NO_STORE);
      downPings = pingUnderLoad("download");
      const dr = await asked;
      if (!dr.ok) throw new Error("HTTP " + dr.status);
      const reader = dr.body.getReader();
      for (;;) {
        const part = await reader.read();
        if (part.done) break;
        got += part.value.byteLength;
      }
      rate = mbpsSince(got, start);
    } catch (e) {
      // The round's figures after this point were not measured: download and upload failed.
      failed.push("download", "upload");
      showInstead(FAILED, "lan-dl", "lan-ul");
      messages.push({ text: "下载" + FAILED + "：" + BROKEN_TEXT.replace(/^测速中断：/, ""), kind: "err" });
      throw e;
    } finally {
      clearInterval(timer);
      if (downPings) await finish(downPings, "download");
    }
    dl = rate;
    showRate("lan-dl", dl);
    if (!lanState.running) return;

    // The body is made before the pings start: copying 100 MiB stalls the page, and a ping
    // waiting behind that stall would count it as latency. A Blob is handed to the request
    // without a second copy on this thread.
    const up0 = performance.now();
    const body = new Blob([new Uint8Array(UPLOAD_BYTES)]);
    const upPings = pingUnderLoad("upload");
    lanGauge.label("上传");
    try {
      const uj = await requestJson("/api/lan/upload?_=" + Date.now(), {
        method: "POST",
        cache: "no-store",
        headers: { "Content-Type": "application/octet-stream" },
        body,
      });
      const bytes = Number(uj.bytes);
      if (!isFinite(bytes)) throw new Error("no byte count");
      ul = mbpsSince(bytes, up0);
      showRate("lan-ul", ul);
    } catch {
      // A failed upload counts as 0, recorded as a failure.
      ul = 0;
      failed.push("upload");
      showInstead(FAILED, "lan-ul");
      messages.push({ text: "上传" + FAILED + "：路由器没有收下上传的数据", kind: "err" });
    } finally {
      await finish(upPings, "upload");
    }

    const shownUl = failed.includes("upload") ? 0 : ul;
    lanGauge.draw(Math.max(dl, shownUl));
    lanGauge.label(largerLabel(dl, shownUl));
  } catch {
    // The download could not start or broke off: the round is recorded with what it has.
  }
  showMessages("lan-msg", messages);

  // A failed round's latency under load was not under load: left out with its grade.
  const underLoad = loadedKeys(failed.includes("download") ? null : loaded.download, failed.includes("upload") ? null : loaded.upload);
  if (!lanState.continuous) {
    if (lanPosts(failed)) {
      await postHistory(lanRecord(dl, ul, lat, jit, underLoad, failed));
      await loadHistory();
    }
    lanState.running = false;
    setLanButton(false);
  } else {
    lanState.samples.push({ dl, ul, lat, jit, loaded: underLoad, failed });
    $("btn-lan").textContent = "停止（已跑 " + lanState.samples.length + " 次）";
  }
}
