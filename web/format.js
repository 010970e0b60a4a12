// Texts shared by the cards and the history table. Pure: no page access, so they run in node.

// A test was refused because another one runs (the schedule's line, the comparison card).
export const BUSY_TEXT = "有测速进行中，稍后重试";

export function pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

// A rate in Mbps as MB/s; an absent or non-finite rate shows the placeholder "00.00 MB/s",
// a measured 0 shows "0.00 MB/s".
export function fmtMBps(mbps) {
  if (mbps === undefined || mbps === null || !isFinite(mbps)) return "00.00 MB/s";
  return (mbps / 8).toFixed(2) + " MB/s";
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
