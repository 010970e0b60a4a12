// Responsiveness under load: latency while a transfer fills the path, against the idle latency
// of the same test, graded as the service grades its WAN rounds. The WAN card reads the
// service's figures; the LAN card measures its own with a Pinger. The helpers above the DOM
// part are pure, so they run in node.

import { $, setText } from "./dom.js";
import { median, p90, round2 } from "./stats.js";

export const GRADES = ["A+", "A", "B", "C", "D", "F"];
// Upper bounds (exclusive) of the increase in ms for the grades before "F".
const BANDS = [5, 30, 60, 200, 400];

// The grade of an increase; "F" when more than half of the probes were lost; null without an
// idle median, and without samples unless the losses already make it "F".
export function gradeOf(increaseMs, samples, lost, idleKnown) {
  if (!idleKnown) return null;
  if (lost > 0 && lost * 2 > samples + lost) return "F";
  if (increaseMs === null) return null;
  const band = BANDS.findIndex((b) => increaseMs < b);
  return GRADES[band < 0 ? GRADES.length - 1 : band];
}

// The figures of one direction, keyed like the service's "responsiveness" event: every ms
// figure to two decimals; increase, rpm and grade from the rounded idle and loaded medians.
export function summarize(idleMs, samples, lost) {
  const idle = idleMs === null || idleMs === undefined ? null : round2(idleMs);
  const loaded = samples.length ? round2(median(samples)) : null;
  const increase = idle !== null && loaded !== null ? round2(Math.max(0, loaded - idle)) : null;
  return {
    idle_ms: idle,
    loaded_ms: loaded,
    loaded_p90_ms: samples.length ? round2(p90(samples)) : null,
    increase_ms: increase,
    samples: samples.length,
    lost,
    rpm: loaded === null ? null : Math.round(60000 / loaded),
    grade: gradeOf(increase, samples.length, lost, idle !== null),
  };
}

// The worse of two grades; a missing one does not count.
export function worseGrade(a, b) {
  if (!a) return b || null;
  if (!b) return a;
  return GRADES.indexOf(a) >= GRADES.indexOf(b) ? a : b;
}

const num1 = (v) => typeof v === "number" && isFinite(v);

// "↓ 38.2 ms · ↑ 95.1 ms", either side alone when the other is unknown, "--" with neither.
export function loadedText(downMs, upMs) {
  const parts = [];
  if (num1(downMs)) parts.push("↓ " + downMs.toFixed(1) + " ms");
  if (num1(upMs)) parts.push("↑ " + upMs.toFixed(1) + " ms");
  return parts.length ? parts.join(" · ") : "--";
}

// The pill's text and class for a grade; null for none.
export function gradePill(grade) {
  const i = GRADES.indexOf(grade);
  if (i < 0) return null;
  return { text: "响应 " + grade, cls: "grade g" + i };
}

// What each grade means for the user, in plain words.
export const GRADE_MEANINGS = {
  "A+": "负载下延迟几乎不变，视频通话和游戏不受影响",
  A: "负载下延迟增加很少，视频通话和游戏不受影响",
  B: "负载下延迟略有增加，视频通话偶尔卡顿",
  C: "负载下延迟明显增加，下载或上传时视频通话和游戏会卡顿",
  D: "负载下延迟大幅增加，下载或上传时网页也会明显变慢",
  F: "负载下延迟严重增加或探测大量丢失，下载或上传时几乎无法正常上网",
};
export const GRADE_BANDS_TEXT = "评级按负载下比空闲时增加的延迟：A+ 低于 5 ms，A 低于 30 ms，B 低于 60 ms，C 低于 200 ms，D 低于 400 ms，F 更高或一半以上探测丢失";

// The pill's title: the grade's meaning, the increase over idle of the direction that set it
// (`rounds`: the summaries { download, upload }, either may be missing), and the bands.
export function gradeTitle(rounds, grade) {
  const r = rounds || {};
  const dirs = [["download", "下载"], ["upload", "上传"]].filter(([k]) => r[k] && r[k].grade);
  const worst = grade || dirs.reduce((g, [k]) => worseGrade(g, r[k].grade), null);
  if (!GRADE_MEANINGS[worst]) return "";
  let text = "响应 " + worst + "：" + GRADE_MEANINGS[worst] + "。";
  const by = dirs.find(([k]) => r[k].grade === worst);
  if (by && typeof r[by[0]].increase_ms === "number") {
    text += by[1] + "时延迟比空闲时增加 " + r[by[0]].increase_ms.toFixed(1) + " ms。";
  }
  return text + "\n" + GRADE_BANDS_TEXT;
}

// The history keys of a test, from the summaries of its two directions (either may be
// missing): only the known ones, so an unknown figure leaves its key out.
export function loadedKeys(down, up) {
  const out = {};
  if (down && num1(down.loaded_ms)) out.loaded_down_ms = down.loaded_ms;
  if (up && num1(up.loaded_ms)) out.loaded_up_ms = up.loaded_ms;
  const grade = worseGrade(down && down.grade, up && up.grade);
  if (grade) out.grade = grade;
  return out;
}

// ---------- page ----------

// Shows the row "负载延迟" of a card (`prefix`-loaded), its pill (`prefix`-grade) with `title`,
// and the legend under the row while there is a pill to read.
export function showLoaded(prefix, downMs, upMs, grade, title = "") {
  setText(prefix + "-loaded", downMs === null && upMs === null ? "-- ms" : loadedText(downMs, upMs));
  const pill = $(prefix + "-grade");
  const p = gradePill(grade);
  pill.hidden = !p;
  pill.textContent = p ? p.text : "";
  pill.className = p ? p.cls : "grade";
  pill.title = p ? title || gradeTitle(null, grade) : "";
  $(prefix + "-grade-legend").hidden = !p;
}

const PING_EVERY_MS = 250;
const PING_LIMIT_MS = 3000;

// The network time of one request from its Resource Timing entry (request sent to last byte
// received, as the browser's network stack saw them); the wall clock when the browser has no
// such entry or its figures are not usable. The page's own stalls (a busy main thread) fall
// outside the network time, so they are not counted as latency.
export function networkMs(entry, wallMs) {
  if (entry && entry.requestStart > 0 && entry.responseEnd >= entry.requestStart) {
    return entry.responseEnd - entry.requestStart;
  }
  return wallMs;
}

// The Resource Timing entry of the request for `url` that started at or after `sinceMs`
// (performance.now() time), or null. The buffer is emptied now and then, so that a long
// continuous test never fills it (a full buffer drops new entries).
function timingOf(url, sinceMs) {
  const entries = performance.getEntriesByName(url, "resource");
  for (let i = entries.length - 1; i >= 0; i--) {
    if (entries[i].startTime >= sinceMs - 1) return entries[i];
  }
  return null;
}

function trimTimings() {
  if (performance.getEntriesByType("resource").length > 100) performance.clearResourceTimings();
}

// Fetches `url` (a ping: small reply, read to its end) and resolves with its time in ms:
// network time where the browser has it, else the wall clock. The entry may be added a task
// after the body is read, so a missing one is looked for once more after a turn of the loop.
export async function timedFetch(url, init) {
  const t0 = performance.now();
  const r = await fetch(url, init);
  await r.arrayBuffer();
  const wall = performance.now() - t0;
  let entry = timingOf(url, t0);
  if (!entry) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    entry = timingOf(url, t0);
  }
  trimTimings();
  return networkMs(entry, wall);
}

// Times `probe` (an async function taking an AbortSignal and resolving with the probe's time
// in ms, or with nothing to be timed by the wall clock) every 250 ms while a transfer runs:
// at most one in flight, a tick that finds one running passes. A probe that fails or takes
// more than 3 s is lost. stop() ends the ticks, cuts a running probe (neither sample nor lost)
// and resolves once it has settled, with { samples, lost }.
export class Pinger {
  constructor(probe, onSample) {
    this.samples = [];
    this.lost = 0;
    this.stopped = false;
    this.running = null;
    this.probe = probe;
    this.onSample = onSample || (() => {});
    this.tick();
    this.timer = setInterval(() => this.tick(), PING_EVERY_MS);
  }

  tick() {
    if (this.stopped || this.running) return;
    const ctl = new AbortController();
    const limit = setTimeout(() => ctl.abort(), PING_LIMIT_MS);
    const t0 = performance.now();
    this.ctl = ctl;
    this.running = (async () => {
      try {
        const took = await this.probe(ctl.signal);
        if (this.stopped) return;
        this.samples.push(typeof took === "number" && isFinite(took) ? took : performance.now() - t0);
        this.onSample(this.samples, this.lost);
      } catch {
        if (!this.stopped) this.lost++;
      } finally {
        clearTimeout(limit);
        this.running = null;
      }
    })();
  }

  async stop() {
    this.stopped = true;
    clearInterval(this.timer);
    if (this.running) {
      this.ctl.abort();
      await this.running;
    }
    return { samples: this.samples, lost: this.lost };
  }
}
