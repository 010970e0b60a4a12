// The connection card and the title bar's badge: what the router sees of this client's
// connection, refreshed every 3 s, and from which side the page reaches the router.

import { NO_STORE, requestJson } from "./api.js";
import { $, setText } from "./dom.js";
import { firstPresent, nowTime } from "./format.js";

// The card's values from a connection reply, by element identifier; an empty or missing value
// counts as absent and the first present one wins.
export function connectionTexts(info) {
  const j = info || {};
  const route = j.route || {};
  const client = j.client || {};
  const server = j.server || {};
  const router = j.router || {};
  const sel = j.selected_endpoint || {};
  const bind = route.bind_ip === "default" ? "" : route.bind_ip;
  let node = firstPresent(server.ip, sel.ip);
  if (node && firstPresent(server.isp)) node += "  (" + server.isp + ")";
  return {
    "conn-client-ip": firstPresent(j.access_ip, route.egress_ip, client.ip) || "—",
    "conn-router-ip": firstPresent(j.router_ip, bind) || "—",
    "conn-model": firstPresent(router.model_name, router.model_type) || "—",
    "conn-pub-ip": firstPresent(client.ip) || "—",
    "conn-loc": firstPresent(client.location) || "—",
    "conn-node-ip": node || "—",
    "conn-node-loc": firstPresent(server.location, sel.description) || "—",
  };
}

// The status of a connection reply: its public-address lookup's word ("ok" when the reply
// names none).
export function lookupStatus(info) {
  const client = (info && info.client) || {};
  return firstPresent(client.status) || "ok";
}

// The line under the card's rows: how the last refresh went (`status`: a lookup status word,
// or "offline" when the router did not answer) and the time of the last good answer.
export function connectionStateText(status, lastGood) {
  const since = lastGood ? "上次成功 " + lastGood : "尚无成功的查询";
  if (status === "offline") return "无法连接路由器，显示的是之前的信息 · " + since;
  if (status === "ok") return "已更新 " + lastGood;
  if (status === "degraded") return "公网信息查询不完整（degraded）· " + since;
  return "公网信息查询失败（" + status + "）· " + since;
}

// The last good answer's time ("hh:mm:ss"), empty before the first one.
export const connState = { lastGood: "" };

export function renderConnection(info) {
  for (const [id, text] of Object.entries(connectionTexts(info))) setText(id, text);
}

function showConnectionState(status) {
  if (status === "ok") connState.lastGood = nowTime();
  const el = $("conn-state");
  el.textContent = connectionStateText(status, connState.lastGood);
  el.classList.toggle("bad", status !== "ok");
}

export async function refreshConnection() {
  let info;
  try {
    info = await requestJson("/api/connection", NO_STORE, { okOnly: true });
  } catch {
    // The card keeps what it showed, and says so.
    showConnectionState("offline");
    return;
  }
  renderConnection(info);
  showConnectionState(lookupStatus(info));
}

// Once per page load: the badge, and the pill that says from which side the page came in.
export async function pingBadge() {
  try {
    const j = await requestJson("/api/lan/ping");
    setText("conn-badge", "已连接");
    const pill = $("conn-access");
    if (j && j.access_side === "wan") {
      pill.textContent = "外网访问路由";
      pill.classList.add("wan");
    } else {
      pill.textContent = "内网访问路由";
      pill.classList.remove("wan");
    }
  } catch {
    setText("conn-badge", "离线");
    $("conn-badge").classList.add("off");
  }
}
