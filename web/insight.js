// Router-side insight of the WAN test: warnings under the result when the router's CPU or other
// traffic on the line may have held a round back, and the line before the start that tells the
// data budget. The helpers above the DOM part are pure, so they run in node.

import { NO_STORE, requestJson } from "./api.js";
import { $ } from "./dom.js";

export const CPU_WARNING = "路由器 CPU 可能限制了测速结果";

// Other traffic is worth a warning from 5 % of the round's rate, and never below 1 Mbps.
export function otherTrafficCounts(otherMbps, roundMbps) {
  if (typeof otherMbps !== "number") return false;
  const rate = typeof roundMbps === "number" ? roundMbps : 0;
  return otherMbps >= Math.max(0.05 * rate, 1);
}

// The warnings of a test from its rounds' "insight" events ({ download, upload }) and rates in
// Mbps ({ download, upload }): the CPU one when any round was CPU-bound, the other-traffic one
// with the larger figure of the rounds it applies to.
export function insightWarnings(insights, rates) {
  const rounds = ["download", "upload"].filter((p) => insights && insights[p]);
  const out = [];
  if (rounds.some((p) => insights[p].cpu_bound === true)) out.push(CPU_WARNING);
  let other = null;
  for (const p of rounds) {
    const x = insights[p].other_mbps;
    if (otherTrafficCounts(x, rates && rates[p]) && (other === null || x > other)) other = x;
  }
  if (other !== null) out.push("测试期间该线路上还有约 " + other.toFixed(1) + " Mbps 的其他流量，结果可能偏低");
  return out;
}

// The line before the start, from /api/wan/budget; "" without a budget.
export function budgetLine(reply) {
  const r = reply || {};
  if (!(r.budget_bytes > 0) || !r.budget_str) return "";
  return "本次测试最多使用 " + r.budget_str + " 流量";
}

// ---------- the page ----------

export function showInsight(insights, rates) {
  const box = $("wan-insight");
  const lines = insightWarnings(insights, rates).map((t) => {
    const d = document.createElement("div");
    d.className = "insight-warn";
    d.textContent = t;
    return d;
  });
  box.replaceChildren(...lines);
  box.hidden = lines.length === 0;
}

export async function loadBudget() {
  let text = "";
  try {
    text = budgetLine(await requestJson("/api/wan/budget", NO_STORE));
  } catch {
    // No line: the test is not capped as far as the page knows.
  }
  const el = $("wan-budget");
  el.textContent = text;
  el.hidden = text === "";
}
