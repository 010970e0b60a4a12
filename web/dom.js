// The page's elements by identifier. Only the parts of the modules that draw use these; the pure
// helpers never do, so they can be imported where there is no page.

import { besideMBps, fmtMBps } from "./format.js";

export function $(id) {
  return document.getElementById(id);
}

export function setText(id, text) {
  $(id).textContent = text;
}

// A rate figure of a card: the MB/s text in its element, and the same rate in Mbps in the
// element beside it (`id`-mbps).
export function showRate(id, mbps) {
  setText(id, fmtMBps(mbps));
  setText(id + "-mbps", besideMBps(mbps));
  $(id).classList.remove("failed");
}

// Shows `text` in each element (a failed figure, in the failure colour), and nothing in an
// element beside it.
export function showInstead(text, ...ids) {
  for (const id of ids) {
    setText(id, text);
    $(id).classList.add("failed");
    const beside = $(id + "-mbps");
    if (beside) beside.textContent = "";
  }
}

// Shows a figure's text, no longer as a failure.
export function showFigure(id, text) {
  setText(id, text);
  $(id).classList.remove("failed");
}

// A card's message box: one line per text, hidden when there is none. `kind` styles the lines
// ("err" for failures, "" for plain notes).
export function showMessages(id, lines) {
  const box = $(id);
  box.replaceChildren(...lines.map(({ text, kind }) => {
    const d = document.createElement("div");
    d.className = "msg-line" + (kind ? " " + kind : "");
    d.textContent = text;
    return d;
  }));
  box.hidden = lines.length === 0;
}
