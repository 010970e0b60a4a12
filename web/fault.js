// Failures told as failures: the texts for a phase the service reported as failed ("fault"
// events), and which figures of a record failed. A failed figure is shown as FAILED, never as
// a measured 0. Pure: no page access, so it runs in node.

export const FAILED = "失败";

// The phases of a test in their order; records join the failed ones with commas in this order.
export const PHASES = ["latency", "download", "upload"];
const PHASE_NAMES = { latency: "延迟测试", download: "下载", upload: "上传" };

// A phrase for what the service said went wrong: its HTTP status, else its error text.
export function faultCause(fault) {
  const f = fault || {};
  const status = Number(f.status) || 0;
  const error = String(f.error || "");
  if (status === 413) {
    const hint = /WAN_UL_CHUNK/.test(error) ? "，请设置 WAN_UL_CHUNK 分段上传" : "";
    return "测速服务器拒绝了过大的请求（HTTP 413）" + hint;
  }
  if (status === 401 || status === 403) return "测速服务器拒绝访问（HTTP " + status + "）";
  if (status === 404) return "测速服务器上没有这个测速地址（HTTP 404）";
  if (status === 429) return "测速服务器限制了请求频率（HTTP 429）";
  if (status >= 500) return "测速服务器出错（HTTP " + status + "）";
  if (status > 0) return "测速服务器返回 HTTP " + status;
  const why = [
    [/timed? ?out|timeout/i, "连接超时"],
    [/reset/i, "连接被重置"],
    [/refused/i, "连接被拒绝"],
    [/TLS|SSL|certificate/i, "加密连接失败（TLS）"],
    [/resolv|DNS|host name/i, "域名解析失败"],
    [/unreachable|no route/i, "网络不可达"],
  ].find(([re]) => re.test(error));
  const phrase = why ? why[1] : "网络错误";
  return error ? phrase + "（" + error + "）" : phrase;
}

// The line the card shows for a failed phase, with how many connections (or probes) failed.
export function faultText(fault) {
  const f = fault || {};
  let text = (PHASE_NAMES[f.phase] || String(f.phase || "测速")) + FAILED + "：" + faultCause(f);
  const workers = Number(f.workers) || 0;
  const failed = Number(f.workers_failed) || 0;
  const unit = f.phase === "latency" ? " 次探测" : " 个连接";
  if (workers > 0) {
    text += failed >= workers ? "，" + workers + unit + "全部失败" : "，" + workers + unit + "中 " + failed + " 个失败";
  }
  return text;
}

// The failed phases of a test from its fault events ({ phase: event }), in phase order.
export function failedPhases(faults) {
  return PHASES.filter((p) => faults && faults[p]);
}

// The failed phases of a record, from its `fault` key ("latency,upload").
export function recordFaults(rec) {
  const f = rec && typeof rec.fault === "string" ? rec.fault : "";
  return new Set(f.split(",").map((s) => s.trim()).filter(Boolean));
}
