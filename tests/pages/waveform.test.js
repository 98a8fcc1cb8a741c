// The HUD's waveform model (pages/waveform.js) under node's test runner.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { VoiceWaveform } = require(path.join(__dirname, '..', '..', 'pages', 'waveform.js'));

const points = (d) => d.split(' ').map((p) => {
  const [x, y] = p.slice(1).split(',');
  return { cmd: p[0], x, y };
});
const peak = (d) => Math.max(...points(d).map((p) => Math.abs(Number(p.y) - 16)));

test('the path has 121 points, M then L, two decimals, across 0..300', () => {
  const w = new VoiceWaveform();
  const d = w.advance(0, false);
  const p = points(d);
  assert.equal(p.length, 121);
  assert.equal(p[0].cmd, 'M');
  assert.ok(p.slice(1).every((q) => q.cmd === 'L'));
  assert.ok(p.every((q) => /^\d+\.\d\d$/.test(q.x) && /^\d+\.\d\d$/.test(q.y)));
  assert.equal(p[0].x, '0.00');
  assert.equal(p[60].x, '150.00');
  assert.equal(p[120].x, '300.00');
  assert.equal(d, p.map((q, i) => (i ? 'L' : 'M') + q.x + ',' + q.y).join(' '));
  // Silence is the flat line.
  assert.ok(p.every((q) => q.y === '16.00'));
});

test('a stall longer than 240 ms decays to a flat line with the 100 ms constant', () => {
  const w = new VoiceWaveform();
  // Loud and steady, fed every 60 ms, drawn every 16 ms.
  let t = 0;
  for (; t <= 1000; t += 16) {
    if (t % 64 === 0) w.setLevel(1, t);
    w.advance(t, true);
  }
  assert.ok(w.level > 0.99);
  const lastInput = w.lastInput;
  // Within 240 ms of the last input the level holds.
  w.advance(lastInput + 240, true);
  assert.ok(w.level > 0.99, String(w.level));
  // After that it falls as e^(-dt/100).
  const before = w.level;
  w.advance(lastInput + 340, true);
  assert.ok(Math.abs(w.level - before * Math.exp(-1)) < 1e-9, String(w.level));
  w.advance(lastInput + 440, true);
  assert.ok(Math.abs(w.level - before * Math.exp(-2)) < 1e-9);
  // Below 0.001 it snaps to 0: the line is flat.
  const d = w.advance(lastInput + 1100, true);
  assert.equal(w.level, 0);
  assert.equal(peak(d), 0);
});

test('a rise follows the 35 ms constant; levels are clamped; a non-number is silence', () => {
  const w = new VoiceWaveform();
  w.setLevel(1, 0);
  w.advance(0, true);
  w.advance(35, true);
  assert.ok(Math.abs(w.level - (1 - Math.exp(-1))) < 1e-9);
  for (const [given, target] of [[7, 1], [-3, 0], [null, 0], [NaN, 0], [Infinity, 0], [0.25, 0.25]]) {
    w.setLevel(given, 40);
    assert.equal(w.target, target, String(given));
  }
});

test('history keeps 600 ms (and never fewer than two samples)', () => {
  const w = new VoiceWaveform();
  for (let t = 0; t <= 2000; t += 60) w.setLevel(0.5, t);
  // The second sample is within 600 ms of the newest.
  assert.ok(w.history[1].time >= 1980 - 600);
  assert.ok(w.history[0].time < 1980 - 600 || w.history.length === 2);
  const two = new VoiceWaveform();
  two.setLevel(0.1, 0);
  two.setLevel(0.2, 10000);
  assert.equal(two.history.length, 2);
  two.setLevel(0.3, 20000);
  assert.deepEqual(two.history.map((h) => h.level), [0.2, 0.3]);
});

test('levelAt interpolates between the samples around the asked time', () => {
  const w = new VoiceWaveform();
  assert.equal(w.levelAt(5), 0);
  w.setLevel(0.2, 100);
  w.setLevel(0.6, 200);
  w.setLevel(0.6, 200);
  w.setLevel(1.0, 300);
  const cases = [
    [50, 0.2],    // before the first sample: the first level
    [100, 0.2],
    [150, 0.4],
    [175, 0.5],
    [200, 0.6],
    [250, 0.8],
    [300, 1.0],
    [400, 1.0],   // after the last: the last level
  ];
  for (const [time, level] of cases) assert.ok(Math.abs(w.levelAt(time) - level) < 1e-9, `${time}: ${w.levelAt(time)}`);
});

test('reset starts a fresh waveform', () => {
  const w = new VoiceWaveform();
  w.setLevel(1, 0);
  w.advance(0, false);
  w.advance(200, false);
  w.reset();
  assert.equal(w.level, 0);
  assert.equal(w.history.length, 0);
  assert.equal(w.lastTime, null);
  assert.equal(w.advance(300, false).includes('16.00 L'), true);
});

test('reduced motion holds the carrier still', () => {
  const a = new VoiceWaveform();
  const b = new VoiceWaveform();
  for (const w of [a, b]) {
    w.setLevel(1, 0);
    w.advance(0, true);
  }
  a.advance(100, true);
  b.advance(100, false);
  assert.equal(a.phase, 0);
  assert.ok(Math.abs(b.phase - 0.6) < 1e-12);
  assert.notEqual(a.path(true), b.path(false));
  assert.equal(b.path(true), a.path(true));
});
