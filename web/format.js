// Texts shared by the cards and the history table. Pure: no page access, so they run in node.

// A test was refused because another one runs (the test cards, the comparison card, the
// schedule's line).
export const BUSY_TEXT = "已有测速在进行";
// A test's stream broke off before its end.
export const BROKEN_TEXT = "测速中断：与路由器的连接断开";

export function pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

// A rate in Mbps as MB/s; an absent or non-finite rate shows the placeholder "00.00 MB/s",
// a measured 0 shows "0.00 MB/s".
export function fmtMBps(mbps) {
  if (mbps === undefined || mbps === null || !isFinite(mbps)) return "00.00 MB/s";
  return (mbps / 8).toFixed(2) + " MB/s";
}

// A rate in Mbps as the gauge shows it, for the figures beside MB/s: one decimal in Mbps, two
// in Gbps from 1000 Mbps; "" when absent.
export function fmtMbps(mbps) {
  if (typeof mbps !== "number" || !isFinite(mbps)) return "";
  return mbps >= 1000 ? (mbps / 1000).toFixed(2) + " Gbps" : mbps.toFixed(1) + " Mbps";
}

// The text beside a specified MB/s figure: " · 47.5 Mbps", "" when absent.
export function besideMBps(mbps) {
  const t = fmtMbps(mbps);
  return t ? " · " + t : "";
}

export function ms1(v) {
  return v.toFixed(1) + " ms";
}

export function nowTime() {
  const d = new Date();
  return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

// A time stamp (now when empty) in local time as "YYYY-MM-DD hh:mm:ss".
export function fmtDateTime(ts) {
  const d = ts ? new Date(ts) : new Date();
  // A stamp the browser cannot read is shown as it came rather than as "NaN".
  if (isNaN(d.getTime())) return String(ts);
  return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " +
    pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

// The first value that is present: not missing and not the empty text.
export function firstPresent(...values) {
  for (const v of values) {
    if (v !== undefined && v !== null && v !== "") return v;
  }
  return "";
}
