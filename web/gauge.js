// The half-circle gauge of the WAN and LAN cards: number, unit and value arc, on a full scale
// that doubles while the rate passes 80% of it.

import { $, setText } from "./dom.js";

const START_SCALE = 1000;

// The gauge's label after a test, which draws the larger of its two rates.
export function largerLabel(dl, ul) {
  const d = dl > 0 ? dl : 0;
  const u = ul > 0 ? ul : 0;
  if (!d && !u) return "";
  return (u > d ? "上传" : "下载") + "（两者中较大值）";
}

// What a gauge shows for a rate on a full scale: number, unit, the scale after growing, and the
// arc's dash pattern (the arc's path length is 100, so the dash is a percentage).
export function gaugeReading(mbps, scale) {
  let v = Number(mbps);
  // Absent counts as 0; so does a non-finite rate, which would never let the scale settle.
  if (!isFinite(v)) v = 0;
  const gbps = v >= 1000;
  let max = scale;
  while (v > max * 0.8) max *= 2;
  const pct = Math.min(100, Math.max(0, v / max * 100));
  return {
    num: gbps ? (v / 1000).toFixed(2) : v.toFixed(1),
    unit: gbps ? "Gbps" : "Mbps",
    scale: max,
    dash: pct + " 100",
  };
}

// Draws a rate on the gauge whose arc and number carry these identifiers; maxRef reads, and when
// given a value replaces, that gauge's full scale.
export function setGauge(arcId, numId, mbps, maxRef) {
  const r = gaugeReading(mbps, maxRef());
  setText(numId, r.num);
  setText(numId.replace("-num", "-unit"), r.unit);
  maxRef(r.scale);
  $(arcId).setAttribute("stroke-dasharray", r.dash);
}

// One card's gauge ("wan" or "lan") with its own scale. The scale only grows during a test;
// each WAN test and each LAN round restarts it.
export class Gauge {
  constructor(card) {
    this.arcId = card + "-gauge-arc";
    this.numId = card + "-gauge-num";
    this.labelId = card + "-gauge-label";
    this.scale = START_SCALE;
  }

  // What the gauge shows: "下载" or "上传" while a round runs, which of the two after a test.
  label(text) {
    setText(this.labelId, text);
  }

  maxRef = (v) => {
    if (v !== undefined) this.scale = v;
    return this.scale;
  };

  restart() {
    this.scale = START_SCALE;
  }

  draw(mbps) {
    setGauge(this.arcId, this.numId, mbps, this.maxRef);
  }
}
