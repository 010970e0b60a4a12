// Requests to the service on the page's own origin: addresses, JSON replies (history IDs kept
// exact) and the reading of an event stream.

export const NO_STORE = Object.freeze({ cache: "no-store" });

export function api(path) {
  return location.protocol + "//" + location.host + path;
}

// Fetches a path and reads the reply as JSON. okOnly: a reply whose status is not a success
// fails like a broken request. exactIds: see parseJsonExactIds.
export async function requestJson(path, init, { okOnly = false, exactIds = false } = {}) {
  const r = await fetch(api(path), init);
  if (okOnly && !r.ok) throw new Error("status " + r.status);
  return exactIds ? parseJsonExactIds(await r.text()) : r.json();
}

// Parses JSON text, keeping the integer value of every "id" key as its exact digits.
// History IDs are nanosecond times above 2^53, which a double would round, and a
// rounded ID would delete nothing (or the wrong record). A plain walk over the text
// that skips strings finds those numbers; JSON.parse does the actual parsing.
export function parseJsonExactIds(text) {
  const n = text.length;
  let out = "";
  let last = 0;
  let i = 0;
  let prevKey = null;   // the string just read, until the next token
  let idValue = false;  // the next token is the value of an "id" key
  while (i < n) {
    const c = text.charAt(i);
    if (c === '"') {
      let j = i + 1;
      while (j < n && text.charAt(j) !== '"') j += text.charAt(j) === "\\" ? 2 : 1;
      prevKey = text.slice(i + 1, j);
      idValue = false;
      i = j + 1;
      continue;
    }
    if (c === " " || c === "\t" || c === "\n" || c === "\r") {
      i++;
      continue;
    }
    if (c === ":") {
      idValue = prevKey === "id";
      prevKey = null;
      i++;
      continue;
    }
    if (idValue && (c === "-" || (c >= "0" && c <= "9"))) {
      let k = i + 1;
      while (k < n && /[0-9eE.+\-]/.test(text.charAt(k))) k++;
      const num = text.slice(i, k);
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

// One block of an event stream: the text after "event: " and after "data: " (the last line of
// each kind wins), or null when no line names an event type.
export function parseEventBlock(block) {
  let type = "";
  let data = "";
  let found = false;
  for (const line of block.split("\n")) {
    if (line.startsWith("event: ")) {
      type = line.slice(7);
      found = true;
    } else if (line.startsWith("data: ")) {
      data = line.slice(6);
    }
  }
  return found ? { type, data } : null;
}

// Reads an event-stream body as it arrives and yields every event as { type, data }, its data
// parsed as JSON. A block ends at a blank line; one still open when the body ends is dropped.
// A data text that is not JSON throws, and the reading ends there. The body is not cancelled
// when the caller stops early: the service ends the stream itself.
export async function* readEventStream(body) {
  const reader = body.getReader();
  const dec = new TextDecoder("utf-8");
  let buf = "";
  for (;;) {
    const chunk = await reader.read();
    if (chunk.done) return;
    buf += dec.decode(chunk.value, { stream: true });
    let cut;
    while ((cut = buf.indexOf("\n\n")) >= 0) {
      const block = parseEventBlock(buf.slice(0, cut));
      buf = buf.slice(cut + 2);
      if (block) yield { type: block.type, data: JSON.parse(block.data) };
    }
  }
}
