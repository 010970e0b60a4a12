// Statistics of latency samples in milliseconds. Pure: no page access, so they run in node.

export function median(list) {
  if (!list.length) return 0;
  const s = list.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// The mean absolute difference between neighbours, in measured order.
export function jitter(list) {
  if (list.length < 2) return 0;
  let sum = 0;
  for (let i = 1; i < list.length; i++) sum += Math.abs(list[i] - list[i - 1]);
  return sum / (list.length - 1);
}

// Two decimals, halves away from zero, as the service rounds its milliseconds.
export function round2(v) {
  return Math.sign(v) * Math.round(Math.abs(v) * 100) / 100;
}

// The smallest sample with at least 90 % of the samples at or below it; null when empty.
export function p90(list) {
  if (!list.length) return null;
  const s = list.slice().sort((a, b) => a - b);
  return s[Math.floor((9 * s.length + 9) / 10) - 1];
}
