// The history card's schedule line, run in node without a page.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { everyText, scheduleText } from '../../web/history.js';
import { fmtDateTime } from '../../web/format.js';

test('everyText: the interval in hours, minutes and seconds', () => {
  const cases = [
    ['6h0m0s', '6 小时'],
    ['1h30m0s', '1 小时 30 分钟'],
    ['10m0s', '10 分钟'],
    ['10m30s', '10 分钟 30 秒'],
    ['100h0m0s', '100 小时'],
    [null, '--'],
    ['soon', 'soon'],
  ];
  for (const [every, want] of cases) assert.equal(everyText(every), want, String(every));
});

test('scheduleText: nothing when off; the next run, or why the last one waited or was skipped', () => {
  const next = '2026-12-15T21:00:00+08:00';
  const on = { enabled: true, every: '6h0m0s', next_run: next, state: 'scheduled' };
  const cases = [
    [null, ''],
    [{ enabled: false, state: 'off' }, ''],
    [on, `定时测速：每 6 小时，下次 ${fmtDateTime(next)}`],
    [{ ...on, state: 'running', next_run: null }, '定时测速：每 6 小时，正在测速'],
    [{ ...on, state: 'waiting' }, `定时测速：每 6 小时，下次 ${fmtDateTime(next)}（已有测速在进行）`],
    [{ ...on, state: 'skipped' }, `定时测速：每 6 小时，下次 ${fmtDateTime(next)}（本月流量预算不足，已跳过）`],
    [{ ...on, next_run: null }, '定时测速：每 6 小时，下次 --'],
  ];
  for (const [s, want] of cases) assert.equal(scheduleText(s), want, JSON.stringify(s));
});
