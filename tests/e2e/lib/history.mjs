// Small clients for /api/history that keep the reply bytes exact (IDs exceed 2^53, so replies
// are checked as text and IDs handled as BigInt).

import fs from 'node:fs';
import path from 'node:path';

export const BAD_RECORD = '{"error":"bad record"}\n';
export const NOT_ALLOWED = '{"error":"method not allowed"}\n';

export function post(svc, body, headers = {}) {
  return svc.request('/api/history', { method: 'POST', body, headers: { 'content-type': 'application/json', ...headers } });
}

export function del(svc, query = '') {
  return svc.request(`/api/history${query}`, { method: 'DELETE' });
}

export async function listText(svc) {
  const res = await svc.request('/api/history');
  if (res.status !== 200) throw new Error(`GET /api/history: ${res.status} ${res.text()}`);
  return res.text();
}

// IDs of the listed records, in order, as BigInt.
export async function listIds(svc) {
  return idsIn(await listText(svc));
}

export function idsIn(text) {
  return [...text.matchAll(/"id":\s*(-?\d+)/g)].map((m) => BigInt(m[1]));
}

export function historyPath(svc) {
  return path.join(svc.dataDir, 'history.json');
}

export function readHistoryFile(svc) {
  return fs.readFileSync(historyPath(svc), 'utf8');
}

// The file layout: two-space indentation, one key per line, no newline at the end.
// `records` are arrays of [key, jsonValueText] pairs.
export function fileLayout(records) {
  if (records.length === 0) return '[]';
  const objs = records.map((fields) => `  {\n${fields.map(([k, v]) => `    "${k}": ${v}`).join(',\n')}\n  }`);
  return `[\n${objs.join(',\n')}\n]`;
}
