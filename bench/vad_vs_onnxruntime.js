#!/usr/bin/env node
// Our inference layer against ONNX Runtime on the same model (resources/vad_model.onnx) and the
// same input (120 s of audio = 3,750 rows: the test speech clip repeated), both single-threaded.
// The passes are paired (ours, theirs, ours, theirs ...) so that both sides see the same load on
// a shared machine; it prints the median of the per-pair ratios and the ratio of the minima, the
// load times, and the growth of the peak resident memory (VmHWM) of each side's process.
//
//   (cd tools && npm install --ignore-scripts)       # onnxruntime-node, with its own library
//   scripts/build --tests                             # builds build-tests/bench/vad_bench
//   node bench/vad_vs_onnxruntime.js [path/to/vad_bench]
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
const ort = require(path.join(ROOT, 'tools/node_modules/onnxruntime-node'));
const BENCH = process.argv[2] || path.join(ROOT, 'build-tests/bench/vad_bench');
const FRAME = 512;
const CONTEXT = 64;
const ROW = FRAME + CONTEXT;

function audio() {
  const buf = fs.readFileSync(path.join(ROOT, 'tests/data/vad_speech.s16'));
  const clip = new Float32Array(buf.length / 2);
  for (let i = 0; i < clip.length; i++) clip[i] = buf.readInt16LE(2 * i) / 32768;
  const out = new Float32Array(120 * 16000);
  for (let i = 0; i < out.length; i++) out[i] = clip[i % clip.length];
  return out;
}

function rowsOf(samples) {
  const rows = Math.floor(samples.length / FRAME);
  const out = new Float32Array(rows * ROW);
  for (let r = 0; r < rows; r++) {
    for (let k = 0; k < CONTEXT; k++) out[r * ROW + k] = r > 0 ? samples[r * FRAME - CONTEXT + k] : 0;
    out.set(samples.subarray(r * FRAME, r * FRAME + FRAME), r * ROW + CONTEXT);
  }
  return { rows, data: out };
}

// Peak resident memory of this process in KiB, the figure vad_bench reports of itself.
function peakKiB() {
  const m = fs.readFileSync('/proc/self/status', 'utf8').match(/VmHWM:\s+(\d+)/);
  return m ? Number(m[1]) : NaN;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function onnxruntimeSession() {
  const peak0 = peakKiB();
  const t0 = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(path.join(ROOT, 'resources/vad_model.onnx'), {
    intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  });
  const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const { rows, data } = rowsOf(audio());
  const feeds = {
    input: new ort.Tensor('float32', data, [rows, ROW]),
    h: new ort.Tensor('float32', new Float32Array(128), [1, 1, 128]),
    c: new ort.Tensor('float32', new Float32Array(128), [1, 1, 128]),
  };
  const out = await session.run(feeds);  // warm-up
  const speech = out.speech_probs.data.filter((p) => p >= Math.fround(0.35)).length * 32;
  return { session, feeds, rows, loadMs, peakKiB: peakKiB() - peak0, speech };
}

async function onnxruntimePasses(o, n) {
  const times = [];
  for (let i = 0; i < n; i++) {
    const t = process.hrtime.bigint();
    await o.session.run(o.feeds);
    times.push(Number(process.hrtime.bigint() - t) / 1e6);
  }
  return times;
}

// One fresh process of ours: its pass times and the growth of its peak resident memory.
function oursPasses(n) {
  const out = execFileSync(BENCH, [`--passes=${n}`], { env: { ...process.env, VELLAMOR_SOURCE_DIR: ROOT } });
  return JSON.parse(out.toString());
}

function oursStartup() {
  // The binary prints its first-load time and memory on stderr before benchmarking.
  const r = require('child_process').spawnSync(BENCH, ['--benchmark_filter=BM_VadReloadWarmHeap|Generic', '--benchmark_min_time=0.5'],
    { env: { ...process.env, VELLAMOR_SOURCE_DIR: ROOT } });
  const load = (r.stdout.toString().match(/BM_VadReloadWarmHeap\S*\s+([\d.]+ ms)/) || [])[1];
  const generic = (r.stdout.toString().match(/GenericKernels\S*\s+([\d.]+ ms)/) || [])[1];
  const own = r.stderr.toString().split('\n').filter((l) => /^(first|kernels)/.test(l)).join('\n');
  return `${own}\nreload in a warm process (heap already faulted in, not a parse figure): ${load}` +
    (generic ? `\nthe pass with the portable kernels (no AVX2): ${generic}` : '');
}

async function main() {
  const o = await onnxruntimeSession();
  // Paired passes: each pair runs back to back, and a pair's ratio is taken under one load.
  const first = oursPasses(1);  // warms the file cache; its memory figure is kept
  const theirs = [];
  const ours = [];
  const ratios = [];
  for (let pair = 0; pair < 24; pair++) {
    const [mine] = oursPasses(1).times;
    const [other] = await onnxruntimePasses(o, 1);
    ours.push(mine);
    theirs.push(other);
    ratios.push(mine / other);
  }
  const version = require(path.join(ROOT, 'tools/node_modules/onnxruntime-node/package.json')).version;
  console.log(`rows: ${o.rows} (120 s of audio), ${ratios.length} paired passes (ours, theirs, ...)`);
  console.log(`onnxruntime-node ${version}, 1 thread: median ${median(theirs).toFixed(1)} ms, min ${Math.min(...theirs).toFixed(1)} ms; speech ${o.speech} ms`);
  console.log(`  session load ${o.loadMs.toFixed(1)} ms; peak resident +${o.peakKiB} KiB over load and first run`);
  console.log(`ours: median ${median(ours).toFixed(1)} ms, min ${Math.min(...ours).toFixed(1)} ms; peak resident +${first.peak_kib} KiB over load and run`);
  console.log(`  ${oursStartup().split('\n').join('\n  ')}`);
  console.log(`ratio ours / onnxruntime: median of the pair ratios ${median(ratios).toFixed(2)}, ratio of the minima ${(Math.min(...ours) / Math.min(...theirs)).toFixed(2)}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
