// The console's link figures and its "poor connection" sign, on tables of statistics readings.
//   node link-quality-test.mjs    exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { LinkMonitor, formatRate } = require('../../console/link-quality.js');

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
}

// One second of a receiver: per-second increments of the counters; the round trip in ms.
function seconds(count, { kbps = 1200, fps = 25, rtt = 80, lossPerSecond = 0, packets = 120, freezeAt = [], nacks = 0 } = {}) {
  return Array.from({ length: count }, (_, i) => ({ kbps, fps, rtt, lossPerSecond, packets, nacks, freeze: freezeAt.includes(i) }));
}

function run(steps) {
  const monitor = new LinkMonitor();
  const totals = { at: 1000, bytes: 0, frames: 0, freezes: 0, lost: 0, received: 0, nacks: 0 };
  const report = (rtt) => [
    { type: 'inbound-rtp', kind: 'video', timestamp: totals.at, bytesReceived: totals.bytes, framesDecoded: totals.frames,
      freezeCount: totals.freezes, packetsLost: totals.lost, packetsReceived: totals.received, nackCount: totals.nacks },
    { type: 'candidate-pair', nominated: true, state: 'succeeded', currentRoundTripTime: rtt / 1000 },
  ];
  const states = [monitor.update(report(80))];
  for (const step of steps) {
    totals.at += 1000;
    totals.bytes += step.kbps * 1000 / 8;
    totals.frames += step.fps;
    totals.freezes += step.freeze ? 1 : 0;
    totals.lost += step.lossPerSecond;
    totals.received += step.packets - step.lossPerSecond;
    totals.nacks += step.nacks;
    states.push(monitor.update(report(step.rtt)));
  }
  return states;
}

const rows = [
  { name: 'a good link', steps: seconds(10), poor: false },
  { name: 'a still screen (2 pictures a second, little data)', steps: seconds(10, { kbps: 40, fps: 2, packets: 4 }), poor: false },
  { name: 'one freeze is not yet poor', steps: seconds(10, { freezeAt: [4] }), poor: false },
  { name: 'freezes with retransmissions in two seconds in a row',
    steps: [...seconds(5), ...seconds(2, { freezeAt: [0, 1], nacks: 3 })], poor: true },
  { name: 'freezes with a little loss in two seconds in a row',
    steps: [...seconds(5), ...seconds(2, { freezeAt: [0, 1], lossPerSecond: 1 })], poor: true },
  { name: 'freezes while no packet arrives', steps: [...seconds(5), ...seconds(2, { freezeAt: [0, 1], packets: 0, fps: 0, kbps: 0 })], poor: true },
  // Firefox on loopback: the screen goes still, the gap to the next picture counts as a freeze, the link is fine.
  { name: 'freezes from a screen going still, nothing lost or repaired',
    steps: [...seconds(3), ...seconds(6, { kbps: 40, fps: 2, packets: 4, freezeAt: [0, 1, 2, 3, 4, 5] })], poor: false },
  { name: 'round trip 600 ms', steps: seconds(3, { rtt: 600 }), poor: true },
  { name: '10 % loss', steps: seconds(3, { lossPerSecond: 12 }), poor: true },
  { name: '3 % loss', steps: seconds(10, { lossPerSecond: 4 }), poor: false },
  { name: 'poor, then 4 good seconds: still shown', steps: [...seconds(3, { rtt: 600 }), ...seconds(4)], poor: true },
  { name: 'poor, then 5 good seconds: gone', steps: [...seconds(3, { rtt: 600 }), ...seconds(5)], poor: false },
];
for (const row of rows) {
  const states = run(row.steps);
  const last = states[states.length - 1];
  check(last.poor === row.poor, `${row.name}: ${row.poor ? 'poor' : 'not poor'}`, JSON.stringify(last));
}

const [first, second] = run(seconds(1, { kbps: 1500, fps: 24, rtt: 120, lossPerSecond: 3, packets: 150 }));
check(first.figures === null, 'no figures from the first report alone');
check(Math.abs(second.figures.kbps - 1500) < 1 && second.figures.fps === 24 && second.figures.roundTripMs === 120 &&
      Math.abs(second.figures.loss - 0.02) < 1e-9, 'bitrate, frame rate, round trip and loss of a second',
      JSON.stringify(second.figures));
check(new LinkMonitor().update([{ type: 'outbound-rtp', kind: 'video', timestamp: 1 }]).figures === null,
  'no video receiver: no figures');

for (const [kbps, language, expected] of [[1234, 'de', '1,2 Mbit/s'], [1234, 'en', '1.2 Mbit/s'], [850.4, 'en', '850 kbit/s']]) {
  check(formatRate(kbps, language) === expected, `rate ${kbps} in ${language}: ${expected}`, formatRate(kbps, language));
}

process.exit(failures === 0 ? 0 : 1);
