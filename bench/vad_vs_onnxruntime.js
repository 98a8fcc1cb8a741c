#!/usr/bin/env node
// Our inference layer against ONNX Runtime on the same model (resources/vad_model.onnx) and the
// same input (120 s of audio = 3,750 rows: the test speech clip repeated), both single-threaded,
// in paired runs. Prints both times and the median of the per-pair ratios, each kernel set's time
// and GFLOP/s against the core's measured peak, the first load of a fresh process, and memory.
//
//   (cd tools && npm install --ignore-scripts)       # onnxruntime-node, with its own library
//   scripts/build --tests                             # builds build-tests/bench/vad_bench
//   node bench/vad_vs_onnxruntime.js [path/to/vad_bench]
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');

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

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function onnxruntimeSession() {
  const rss0 = process.memoryUsage().rss;
  const t0 = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(path.join(ROOT, 'resources/vad_model.onnx'), {
    intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  });
  const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const rss1 = process.memoryUsage().rss;
  const { rows, data } = rowsOf(audio());
  const feeds = {
    input: new ort.Tensor('float32', data, [rows, ROW]),
    h: new ort.Tensor('float32', new Float32Array(128), [1, 1, 128]),
    c: new ort.Tensor('float32', new Float32Array(128), [1, 1, 128]),
  };
  const out = await session.run(feeds);  // warm-up
  const speech = out.speech_probs.data.filter((p) => p >= Math.fround(0.35)).length * 32;
  const rss2 = process.memoryUsage().rss;
  return { session, feeds, rows, loadMs, loadRssKiB: (rss1 - rss0) / 1024, runRssKiB: (rss2 - rss1) / 1024, speech };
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

const benchEnv = (extra) => ({ ...process.env, VELLAMOR_SOURCE_DIR: ROOT, ...extra });

function oursPasses(n, kernels) {
  const out = execFileSync(BENCH, [`--passes=${n}`], { env: benchEnv(kernels ? { VELLAMOR_ONNX_KERNELS: kernels } : {}) });
  return JSON.parse(out.toString());
}

function fmaPeak(kernels) {
  return JSON.parse(execFileSync(BENCH, ['--fma-peak'], { env: benchEnv({ VELLAMOR_ONNX_KERNELS: kernels }) }).toString());
}

// Whole-process times: a process that loads the model and exits against one that only starts and
// exits, alternated; the median of the per-pair differences is the first load's cost.
function firstLoad(pairs) {
  const time = (arg) => {
    const t = process.hrtime.bigint();
    const r = spawnSync(BENCH, [arg], { env: benchEnv({}) });
    if (r.status !== 0) throw new Error(`${arg}: ${r.stderr}`);
    return Number(process.hrtime.bigint() - t) / 1e6;
  };
  const diffs = [];
  const bare = [];
  for (let i = 0; i < pairs; i++) {
    const b = time('--start-only');
    diffs.push(time('--first-load') - b);
    bare.push(b);
  }
  return { diff: median(diffs), bare: median(bare) };
}

async function main() {
  const o = await onnxruntimeSession();
  // Paired rounds (theirs, ours, theirs, ours ...), so that both see the same load on a shared
  // machine; the figure is the median of the per-pair ratios.
  const theirs = [];
  const ours = [];
  let oursInfo;
  for (let round = 0; round < 16; round++) {
    theirs.push(median(await onnxruntimePasses(o, 3)));
    oursInfo = oursPasses(3);
    ours.push(median(oursInfo.times_ms));
  }
  const ratios = ours.map((x, i) => x / theirs[i]);
  const version = require(path.join(ROOT, 'tools/node_modules/onnxruntime-node/package.json')).version;
  const gflop = oursInfo.flop_per_pass / 1e9;
  console.log(`rows: ${o.rows} (120 s of audio, ${gflop.toFixed(2)} GFLOP as the model states it), ${ours.length} pairs of 3-pass medians`);
  console.log(`onnxruntime-node ${version}, 1 thread: median ${median(theirs).toFixed(1)} ms; speech ${o.speech} ms`);
  console.log(`  session load ${o.loadMs.toFixed(1)} ms, RSS +${o.loadRssKiB.toFixed(0)} KiB on load, +${o.runRssKiB.toFixed(0)} KiB after the first run`);
  console.log(`ours (${oursInfo.kernels}): median ${median(ours).toFixed(1)} ms; peak RSS of the passing process ${oursInfo.peak_rss_kib} KiB, ${oursInfo.faults_per_pass} page faults per pass after the first`);
  console.log(`ratio ours / onnxruntime, median of the per-pair ratios: ${median(ratios).toFixed(2)}`);
  console.log('kernel sets (8 passes each, median; GFLOP/s against a plain multiply-add loop of the same set on this core):');
  for (const kernels of ['avx512f', 'avx2+fma', 'generic']) {
    const r = oursPasses(8, kernels);
    if (r.kernels !== kernels) {
      console.log(`  ${kernels}: not supported by this processor`);
      continue;
    }
    const ms = median(r.times_ms);
    const peak = fmaPeak(kernels).gflops;
    const rate = gflop / (ms / 1e3);
    console.log(`  ${kernels}: ${ms.toFixed(1)} ms, ${rate.toFixed(1)} GFLOP/s of ${peak.toFixed(1)} peak (${(100 * rate / peak).toFixed(0)}%)`);
  }
  const fl = firstLoad(20);
  console.log(`first load in a fresh process: ${fl.diff.toFixed(1)} ms (median of 20 pairs against a process that only starts and exits, ${fl.bare.toFixed(1)} ms)`);
  console.log(`  ${oursStartup().split('\n').join('\n  ')}`);
}

function oursStartup() {
  // The binary prints its first-load time and memory on stderr before benchmarking.
  const r = spawnSync(BENCH, ['--benchmark_filter=BM_VadLoad', '--benchmark_min_time=0.5'], { env: benchEnv({}) });
  const load = (r.stdout.toString().match(/BM_VadLoad\S*\s+([\d.]+ ms)/) || [])[1];
  const own = r.stderr.toString().split('\n').filter((l) => /^(first|kernels)/.test(l)).join('\n');
  return `${own}\nlater loads in the same process (parse, plan): ${load}`;
}

main().catch((e) => { console.error(e); process.exit(1); });
