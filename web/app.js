"use strict";
// Tarnvale page script: connection info, node picker, WAN test over the event stream,
// LAN test timed by the browser, and the history table. No libraries, no build step.
// Every outside text reaches the page through textContent, never as markup.

var wanGaugeMax = 1000;
var lanGaugeMax = 1000;
var wanRunning = false;
var lanRunning = false;
var selectedEndpoint = "";
var lastCandidates = [];
var nodesLoading = false;

var lanContinuous = false;
var lanSamples = [];

var LAN_PINGS = 10;
var LAN_TICK_MS = 200;
var LAN_UPLOAD_BYTES = 104857600;
var LAN_DEFAULT_SECS = 10;

function $(id) { return document.getElementById(id); }

function setText(id, text) { $(id).textContent = text; }

// ---------- helpers ----------

function api(path) {
  return location.protocol + "//" + location.host + path;
}

function pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

function fmtMBps(mbps) {
  if (mbps === undefined || mbps === null || !isFinite(mbps)) return "00.00 MB/s";
  return (mbps / 8).toFixed(2) + " MB/s";
}

function nowTime() {
  var d = new Date();
  return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

function fmtDateTime(ts) {
  var d = ts ? new Date(ts) : new Date();
  // A stamp the browser cannot read is shown as it came rather than as "NaN".
  if (isNaN(d.getTime())) return String(ts);
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " +
    pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

function tickClock() {
  setText("sb-time", nowTime());
}

function wanMaxRef(v) {
  if (v !== undefined) wanGaugeMax = v;
  return wanGaugeMax;
}

function lanMaxRef(v) {
  if (v !== undefined) lanGaugeMax = v;
  return lanGaugeMax;
}

function setGauge(arcId, numId, mbps, maxRef) {
  var v = Number(mbps);
  // Absent counts as 0; so does a non-finite rate, which would never let the scale settle.
  if (!isFinite(v)) v = 0;
  var gbps = v >= 1000;
  setText(numId, gbps ? (v / 1000).toFixed(2) : v.toFixed(1));
  setText(numId.replace("-num", "-unit"), gbps ? "Gbps" : "Mbps");
  var max = maxRef();
  while (v > max * 0.8) max *= 2;
  maxRef(max);
  var pct = Math.min(100, Math.max(0, v / max * 100));
  $(arcId).setAttribute("stroke-dasharray", pct + " 100");
}

function median(list) {
  if (!list.length) return 0;
  var s = list.slice().sort(function (a, b) { return a - b; });
  var m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function jitter(list) {
  if (list.length < 2) return 0;
  var sum = 0;
  for (var i = 1; i < list.length; i++) sum += Math.abs(list[i] - list[i - 1]);
  return sum / (list.length - 1);
}

function ms1(v) { return v.toFixed(1) + " ms"; }

// The first value that is present: not missing and not the empty text.
function firstPresent() {
  for (var i = 0; i < arguments.length; i++) {
    var v = arguments[i];
    if (v !== undefined && v !== null && v !== "") return v;
  }
  return "";
}

// Parses JSON text, keeping the integer value of every "id" key as its exact digits.
// History IDs are nanosecond times above 2^53, which a double would round, and a
// rounded ID would delete nothing (or the wrong record). A plain walk over the text
// that skips strings finds those numbers; JSON.parse does the actual parsing.
function parseJsonExactIds(text) {
  var out = "", last = 0, i = 0, n = text.length;
  var prevKey = null;      // the string just read, until the next token
  var idValue = false;     // the next token is the value of an "id" key
  while (i < n) {
    var c = text.charAt(i);
    if (c === '"') {
      var j = i + 1;
      while (j < n && text.charAt(j) !== '"') j += text.charAt(j) === "\\" ? 2 : 1;
      prevKey = text.slice(i + 1, j);
      idValue = false;
      i = j + 1;
      continue;
    }
    if (c === " " || c === "\t" || c === "\n" || c === "\r") { i++; continue; }
    if (c === ":") {
      idValue = prevKey === "id";
      prevKey = null;
      i++;
      continue;
    }
    if (idValue && (c === "-" || (c >= "0" && c <= "9"))) {
      var k = i + 1;
      while (k < n && /[0-9eE.+\-]/.test(text.charAt(k))) k++;
      var num = text.slice(i, k);
      if (/^-?[0-9]+$/.test(num)) {
        out += text.slice(last, i) + '"' + num + '"';
        last = k;
      }
      i = k;
      idValue = false;
      continue;
    }
    prevKey = null;
    idValue = false;
    i++;
  }
  return JSON.parse(out + text.slice(last));
}

// ---------- connection ----------

function refreshConnection() {
  return fetch(api("/api/connection"), { cache: "no-store" })
    .then(function (r) {
      if (!r.ok) return;
      return r.json().then(renderConnection);
    })
    .catch(function () {});
}

function renderConnection(j) {
  j = j || {};
  var route = j.route || {};
  var client = j.client || {};
  var server = j.server || {};
  var router = j.router || {};
  var sel = j.selected_endpoint || {};
  var bind = route.bind_ip === "default" ? "" : route.bind_ip;

  setText("conn-client-ip", firstPresent(j.access_ip, route.egress_ip, client.ip) || "—");
  setText("conn-router-ip", firstPresent(j.router_ip, bind) || "—");
  setText("conn-model", firstPresent(router.model_name, router.model_type) || "—");
  setText("conn-pub-ip", firstPresent(client.ip) || "—");
  setText("conn-loc", firstPresent(client.location) || "—");
  var node = firstPresent(server.ip, sel.ip);
  if (node && firstPresent(server.isp)) node += "  (" + server.isp + ")";
  setText("conn-node-ip", node || "—");
  setText("conn-node-loc", firstPresent(server.location, sel.description) || "—");
}

function pingBadge() {
  return fetch(api("/api/lan/ping"))
    .then(function (r) { return r.json(); })
    .then(function (j) {
      setText("conn-badge", "已连接");
      var pill = $("conn-access");
      if (j && j.access_side === "wan") {
        pill.textContent = "外网访问路由";
        pill.classList.add("wan");
      } else {
        pill.textContent = "内网访问路由";
        pill.classList.remove("wan");
      }
    })
    .catch(function () {
      setText("conn-badge", "离线");
      $("conn-badge").classList.add("off");
    });
}

async function loadInterfaces() {
  try {
    var r = await fetch(api("/api/status"), { cache: "no-store" });
    var j = await r.json();
    var t = parseInt(j.wan_threads, 10);
    if (!isNaN(t)) $("wan-threads").value = Math.min(64, Math.max(1, t));
  } catch (e) { /* the field keeps its default */ }
  try {
    var r2 = await fetch(api("/api/interfaces"), { cache: "no-store" });
    var j2 = await r2.json();
    var sel = $("wan-iface");
    (j2.interfaces || []).forEach(function (it) {
      var o = document.createElement("option");
      o.value = it.name;
      o.textContent = it.ip ? it.name + " (" + it.ip + ")" : it.name;
      sel.appendChild(o);
    });
  } catch (e) { /* only the automatic line is offered */ }
}

// ---------- node picker ----------

function nodeNote(text) {
  var d = document.createElement("div");
  d.className = "node-note";
  d.textContent = text;
  return d;
}

function nodeRow(label, note, selected, onPick) {
  var d = document.createElement("div");
  d.className = "node-row" + (onPick ? "" : " off") + (selected ? " selected" : "");
  var a = document.createElement("span");
  a.className = "n-ip";
  a.textContent = label;
  var b = document.createElement("span");
  b.className = "n-note";
  b.textContent = note;
  d.appendChild(a);
  d.appendChild(b);
  if (onPick) d.addEventListener("click", onPick);
  return d;
}

async function loadWanNodes() {
  if (nodesLoading) return;
  nodesLoading = true;
  var list = $("node-list");
  list.replaceChildren(nodeNote("探测中…"));
  try {
    var iface = $("wan-iface").value || "auto";
    var r = await fetch(api("/api/wan/nodes?iface=" + encodeURIComponent(iface)), { cache: "no-store" });
    if (!r.ok) throw new Error("status " + r.status);
    renderCandidates(await r.json());
  } catch (e) {
    list.replaceChildren(nodeNote("节点探测失败，请重试"));
  } finally {
    nodesLoading = false;
  }
}

function renderCandidates(res) {
  res = res || {};
  lastCandidates = Array.isArray(res.candidates) ? res.candidates : [];
  var list = $("node-list");
  var rows = [];
  rows.push(nodeRow("自动选择", "延迟最低优先", selectedEndpoint === "", function () {
    pickEndpoint("", "自动选择");
  }));
  if (!lastCandidates.length) rows.push(nodeNote("未发现候选节点（默认 DNS 路径）"));
  lastCandidates.forEach(function (c) {
    c = c || {};
    var ip = c.ip || "";
    var lat;
    if (typeof c.rtt_ms === "number") lat = ms1(c.rtt_ms);
    else lat = c.status === "ok" ? "—" : "不可达";
    var note = firstPresent(c.description, c.error) || "—";
    var pick = c.status === "ok" ? function () { pickEndpoint(ip, ip); } : null;
    rows.push(nodeRow(ip, note + " · " + lat, selectedEndpoint !== "" && ip === selectedEndpoint, pick));
  });
  list.replaceChildren.apply(list, rows);
  if (selectedEndpoint === "") {
    var se = res.selected_endpoint || {};
    setText("node-current", se.ip ? "自动（" + se.ip + "）" : "自动选择");
  }
}

function pickEndpoint(addr, label) {
  selectedEndpoint = addr;
  setText("node-current", label);
  renderCandidates({ candidates: lastCandidates, selected_endpoint: {} });
}

// ---------- WAN test ----------

// A field the handling relies on; its absence fails the test like a broken stream.
function need(obj, key) {
  if (!obj || obj[key] === undefined || obj[key] === null) throw new Error("missing " + key);
  return obj[key];
}

function handleWanSse(type, msg, res) {
  msg = msg || {};
  switch (type) {
    case "endpoint":
      renderCandidates(msg);
      if (msg.selected_endpoint) {
        res.endpoint = msg.selected_endpoint.ip || "";
        res.isp = msg.selected_endpoint.description || "";
      }
      setTimeout(refreshConnection, 500);
      break;
    case "progress": {
      var rate = msg.mbps === undefined || msg.mbps === null ? 0 : msg.mbps;
      setText(msg.phase === "download" ? "wan-dl" : "wan-ul", fmtMBps(rate));
      setGauge("wan-gauge-arc", "wan-gauge-num", rate, wanMaxRef);
      break;
    }
    case "result": {
      if (msg.phase === "latency") {
        var d = need(msg, "data");
        res.lat = need(d, "median");
        res.jit = need(d, "jitter");
        setText("wan-lat", ms1(res.lat));
        setText("wan-jit", ms1(res.jit));
      } else if (msg.phase === "download") {
        res.dl = need(need(msg, "data"), "mbps");
        setText("wan-dl", fmtMBps(res.dl));
      } else if (msg.phase === "upload") {
        res.ul = need(need(msg, "data"), "mbps");
        setText("wan-ul", fmtMBps(res.ul));
      }
      break;
    }
    case "complete":
      setGauge("wan-gauge-arc", "wan-gauge-num", Math.max(res.dl || 0, res.ul || 0), wanMaxRef);
      break;
    default:
      break;
  }
}

// One event block: "event: " and "data: " lines, the last of each kind winning.
function handleSseBlock(block, res) {
  var type = "", data = "", found = false;
  block.split("\n").forEach(function (line) {
    if (line.indexOf("event: ") === 0) { type = line.slice(7); found = true; }
    else if (line.indexOf("data: ") === 0) data = line.slice(6);
  });
  if (found) handleWanSse(type, JSON.parse(data), res);
}

async function toggleWanTest() {
  if (wanRunning) return;
  wanRunning = true;
  var btn = $("btn-wan");
  btn.disabled = true;
  btn.textContent = "测速中…";

  var threads = parseInt($("wan-threads").value, 10);
  if (isNaN(threads) || threads === 0) threads = 8;
  threads = Math.min(64, Math.max(1, threads));
  $("wan-threads").value = threads;
  var line = $("wan-iface").value || "auto";

  wanGaugeMax = 1000;
  setText("wan-dl", "00.00 MB/s");
  setText("wan-ul", "00.00 MB/s");
  setText("wan-lat", "-- ms");
  setText("wan-jit", "-- ms");
  setText("wan-loss", "-- %");
  setGauge("wan-gauge-arc", "wan-gauge-num", 0, wanMaxRef);

  var res = { dl: undefined, ul: undefined, lat: undefined, jit: undefined, endpoint: "", isp: "", iface: line };
  var url = "/api/wan/test?dl=1&ul=1&latency=1&threads=" + threads + "&iface=" + encodeURIComponent(line);
  if (selectedEndpoint) url += "&endpoint=" + encodeURIComponent(selectedEndpoint);

  try {
    var r = await fetch(api(url));
    var reader = r.body.getReader();
    var dec = new TextDecoder("utf-8");
    var buf = "";
    for (;;) {
      var chunk = await reader.read();
      if (chunk.done) break;
      buf += dec.decode(chunk.value, { stream: true });
      var cut;
      while ((cut = buf.indexOf("\n\n")) >= 0) {
        var block = buf.slice(0, cut);
        buf = buf.slice(cut + 2);
        handleSseBlock(block, res);
      }
    }
  } catch (e) {
    setText("wan-gauge-num", "ERR");
  }

  if (res.dl !== undefined || res.ul !== undefined) {
    await postHistory({
      type: "wan",
      line: res.iface === "auto" ? "自动" : res.iface,
      isp: res.isp,
      upload_mbps: res.ul === undefined ? 0 : res.ul,
      download_mbps: res.dl === undefined ? 0 : res.dl,
      latency_ms: res.lat === undefined ? 0 : res.lat,
      jitter_ms: res.jit === undefined ? 0 : res.jit,
      loss_pct: 0,
      endpoint: res.endpoint
    });
    await loadHistory();
  }

  wanRunning = false;
  btn.disabled = false;
  btn.textContent = "开始测速";
}

function postHistory(rec) {
  return fetch(api("/api/history"), {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(rec)
  }).then(function (r) { return r.arrayBuffer(); }).catch(function () {});
}

// ---------- LAN test ----------

function mbpsOf(bytes, startMs) {
  var secs = (performance.now() - startMs) / 1000;
  return secs > 0 ? bytes * 8 / (secs * 1e6) : 0;
}

function setLanButton(running) {
  var btn = $("btn-lan");
  btn.textContent = running ? "停止测速" : "开始测速";
  btn.onclick = running ? stopLanTest : runLanTest;
  btn.classList.toggle("stop", running);
}

async function runLanTest() {
  if (lanRunning) return;
  lanContinuous = $("lan-continuous").checked;
  lanSamples = [];
  lanRunning = true;
  setLanButton(true);

  do {
    await runLanOnce();
  } while (lanRunning && lanContinuous);

  if (lanContinuous && lanSamples.length) {
    await postHistory(lanSummary(lanSamples));
    await loadHistory();
  }

  lanRunning = false;
  lanContinuous = false;
  setLanButton(false);
  setGauge("lan-gauge-arc", "lan-gauge-num", 0, lanMaxRef);
}

function stopLanTest() {
  lanRunning = false;
}

function statsOf(values) {
  var sum = 0;
  values.forEach(function (v) { sum += v; });
  return {
    min: Math.min.apply(null, values),
    max: Math.max.apply(null, values),
    avg: sum / values.length
  };
}

function lanSummary(samples) {
  var dl = statsOf(samples.map(function (s) { return s.dl; }));
  var ul = statsOf(samples.map(function (s) { return s.ul; }));
  var lat = statsOf(samples.map(function (s) { return s.lat; }));
  var jit = statsOf(samples.map(function (s) { return s.jit; }));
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
    extra: JSON.stringify({
      dl_min: dl.min, dl_max: dl.max, dl_avg: dl.avg,
      ul_min: ul.min, ul_max: ul.max, ul_avg: ul.avg
    })
  };
}

async function runLanOnce() {
  var secs = parseInt($("lan-dur").value, 10);
  if (!secs) secs = LAN_DEFAULT_SECS;

  lanGaugeMax = 1000;
  setText("lan-dl", "00.00 MB/s");
  setText("lan-ul", "00.00 MB/s");
  setText("lan-ping", "-- ms");
  setText("lan-jitter", "-- ms");
  setGauge("lan-gauge-arc", "lan-gauge-num", 0, lanMaxRef);
  var dl = 0, ul = 0, lat = 0, jit = 0;

  try {
    var pings = [];
    for (var i = 0; i < LAN_PINGS && lanRunning; i++) {
      var t0 = performance.now();
      try {
        var pr = await fetch(api("/api/lan/ping?_=" + Date.now()), { cache: "no-store" });
        await pr.arrayBuffer();
        pings.push(performance.now() - t0);
      } catch (e) { /* a lost ping is left out */ }
    }
    if (pings.length) {
      lat = median(pings);
      jit = jitter(pings);
      setText("lan-ping", ms1(lat));
      setText("lan-jitter", ms1(jit));
    }
    if (!lanRunning) return;

    var start = performance.now();
    var got = 0;
    var timer = setInterval(function () {
      var live = mbpsOf(got, start);
      setText("lan-dl", fmtMBps(live));
      setGauge("lan-gauge-arc", "lan-gauge-num", live, lanMaxRef);
    }, LAN_TICK_MS);
    var rate;
    try {
      var dr = await fetch(api("/api/lan/download?secs=" + secs + "&_=" + Date.now()), { cache: "no-store" });
      var reader = dr.body.getReader();
      for (;;) {
        var part = await reader.read();
        if (part.done) break;
        got += part.value.byteLength;
      }
      rate = mbpsOf(got, start);
    } finally {
      clearInterval(timer);
    }
    dl = rate;
    setText("lan-dl", fmtMBps(dl));
    if (!lanRunning) return;

    var up0 = performance.now();
    try {
      var body = new Uint8Array(LAN_UPLOAD_BYTES);
      var ur = await fetch(api("/api/lan/upload?_=" + Date.now()), {
        method: "POST",
        cache: "no-store",
        headers: { "Content-Type": "application/octet-stream" },
        body: body
      });
      var uj = await ur.json();
      var bytes = Number(uj.bytes);
      if (isFinite(bytes)) ul = mbpsOf(bytes, up0);
      setText("lan-ul", fmtMBps(ul));
    } catch (e) { /* a failed upload counts as 0 */ }

    setGauge("lan-gauge-arc", "lan-gauge-num", Math.max(dl, ul), lanMaxRef);
  } catch (e) {
    // The download could not start or broke off: the round is recorded with what it has.
  }

  if (!lanContinuous) {
    await postHistory({
      type: "lan", line: "", isp: "",
      upload_mbps: ul, download_mbps: dl, latency_ms: lat, jitter_ms: jit,
      loss_pct: 0, endpoint: ""
    });
    await loadHistory();
    lanRunning = false;
    setLanButton(false);
  } else {
    lanSamples.push({ dl: dl, ul: ul, lat: lat, jit: jit });
    $("btn-lan").textContent = "停止（已跑 " + lanSamples.length + " 次）";
  }
}

// ---------- history ----------

async function loadHistory() {
  try {
    var r = await fetch(api("/api/history"), { cache: "no-store" });
    var j = parseJsonExactIds(await r.text());
    renderHistory((j && j.records) || []);
  } catch (e) { /* the table keeps what it showed */ }
}

function cell(tr, text, cls) {
  var td = document.createElement("td");
  if (cls) td.className = cls;
  td.textContent = text;
  tr.appendChild(td);
  return td;
}

function msOrDash(v) {
  var n = Number(v);
  return n && isFinite(n) ? ms1(n) : "--";
}

function renderHistory(records) {
  setText("hist-count", "共 " + records.length + " 条");
  var body = $("hist-body");
  if (!records.length) {
    var tr0 = document.createElement("tr");
    var td0 = cell(tr0, "暂无记录", "empty");
    td0.colSpan = 10;
    body.replaceChildren(tr0);
    return;
  }
  var rows = records.map(function (rec) {
    rec = rec || {};
    var tr = document.createElement("tr");
    var wan = rec.type === "wan";
    var type = cell(tr, wan ? "外网" : "内网", "t-type");
    var dot = document.createElement("span");
    dot.className = "dot" + (wan ? " wan" : "");
    type.insertBefore(dot, type.firstChild);
    cell(tr, rec.line || "--");
    cell(tr, rec.isp || "--");
    cell(tr, fmtDateTime(rec.time));
    cell(tr, "↑" + fmtMBps(rec.upload_mbps), "up");
    cell(tr, "↓" + fmtMBps(rec.download_mbps), "down");
    cell(tr, msOrDash(rec.latency_ms));
    cell(tr, msOrDash(rec.jitter_ms));
    cell(tr, Number(rec.loss_pct || 0).toFixed(1) + "%");
    var op = cell(tr, "");
    var a = document.createElement("a");
    a.className = "del";
    a.textContent = "删除";
    a.setAttribute("role", "button");
    a.addEventListener("click", function () { delHistory(rec.id); });
    op.appendChild(a);
    return tr;
  });
  body.replaceChildren.apply(body, rows);
}

async function delHistory(id) {
  try {
    await fetch(api("/api/history?id=" + encodeURIComponent(String(id))), { method: "DELETE" });
  } catch (e) { /* reload shows what is left */ }
  await loadHistory();
}

async function clearHistory() {
  try {
    await fetch(api("/api/history"), { method: "DELETE" });
  } catch (e) { /* reload shows what is left */ }
  await loadHistory();
}

// ---------- start-up ----------

tickClock();
setInterval(tickClock, 1000);
setInterval(refreshConnection, 3000);
refreshConnection();
pingBadge();
loadInterfaces();
$("node-picker").addEventListener("toggle", function () {
  if (this.open) loadWanNodes();
});
loadHistory();

$("btn-wan").onclick = toggleWanTest;
$("btn-lan").onclick = runLanTest;
$("btn-clear").onclick = clearHistory;
