// What the real application costs while it serves a supporter: the agent's executable with its window
// (under the caller's Xvfb), the signalling server and headless Chromium on the supporter console. One
// remote session goes through three kinds of screen content, each for a stretch of time, and then ends:
//   full motion  — the bench animator redrawing the whole screen 60 times a second
//   typing       — only the animator's small counter changes, a few times a second
//   still        — nothing changes
// For each stretch it prints the agent's CPU (user + system time from /proc over wall time, in cores),
// its resident memory (mean and peak), and the frames the console decoded per second, and the X server's
// CPU (it copies every image the agent grabs); then the agent's resident memory idle after the session.
//
//   node app-footprint.mjs <korventa-server> <korventa-support> <atspi_probe.py> <korventa_bench_animator>
//
// KORVENTA_FOOTPRINT_SECONDS sets the length of each stretch (default 20). A benchmark: it prints figures
// and checks only that the session streamed; the figures depend on the machine and its load (printed).
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import {
  check, waitFor, sleep, start, stop, startServerAndAgent, waitForWindow, clickButton, registrationInWindow,
  launchConsoleBrowser, phaseOf, connectFromConsole, runChecks,
} from '../../tests/e2e/harness.mjs';

const [serverPath, agentPath, probePath, animatorPath] = process.argv.slice(2);
if (!animatorPath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh): node app-footprint.mjs <korventa-server> <korventa-support> ' +
                '<atspi_probe.py> <korventa_bench_animator>');
  process.exit(2);
}
const stretchSeconds = Number(process.env.KORVENTA_FOOTPRINT_SECONDS) > 0
  ? Number(process.env.KORVENTA_FOOTPRINT_SECONDS) : 20;
const ticksPerSecond = 100;  // USER_HZ on Linux

function cpuSeconds(pid) {
  // Fields after the command name (which may hold spaces) start with the state; utime and stime are the
  // 14th and 15th fields of the whole line.
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}
// The Xvfb serving DISPLAY (scripts/with-xvfb.sh starts it as "Xvfb :N ..."); null when none is found.
function xServerPid() {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (args[0].endsWith('Xvfb') && args[1] === process.env.DISPLAY) return Number(entry);
  }
  return null;
}
function rssMb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/^VmRSS:\s+(\d+)/m)[1]) / 1024;
}
const framesDecoded = (page) => page.evaluate(() => window.korventaConsole.stats.framesDecoded || 0);

async function measure(name, page, agentPid) {
  const xPid = xServerPid();
  const xCpuBefore = xPid ? cpuSeconds(xPid) : 0;
  const cpuBefore = cpuSeconds(agentPid);
  const framesBefore = await framesDecoded(page);
  const began = Date.now();
  const rss = [];
  while (Date.now() - began < stretchSeconds * 1000) {
    await sleep(500);
    rss.push(rssMb(agentPid));
  }
  const seconds = (Date.now() - began) / 1000;
  const row = {
    name,
    cores: (cpuSeconds(agentPid) - cpuBefore) / seconds,
    fps: ((await framesDecoded(page)) - framesBefore) / seconds,
    rssMean: rss.reduce((a, b) => a + b, 0) / rss.length,
    rssPeak: Math.max(...rss),
    load: loadavg()[0],
    xCores: xPid ? (cpuSeconds(xPid) - xCpuBefore) / seconds : NaN,
  };
  console.log(`${name.padEnd(12)} agent ${row.cores.toFixed(3)} cores, console ${row.fps.toFixed(1)} frames/s, ` +
              `RSS mean ${row.rssMean.toFixed(1)} MB, peak ${row.rssPeak.toFixed(1)} MB, ` +
              `X server ${row.xCores.toFixed(3)} cores (load ${row.load.toFixed(1)})`);
  return row;
}

async function withAnimator(args, body) {
  const animator = start(animatorPath, args, process.env, 'animator');
  await waitFor('animator ready', async () => animator.log.includes('ready'), 20000);
  try {
    return await body();
  } finally {
    await stop(animator);
  }
}

async function main() {
  const { agent, server, port } = await startServerAndAgent(serverPath, agentPath, probePath);
  const { deviceId, code } = await registrationInWindow(60000);
  console.log(`idle, registered, before any session: RSS ${rssMb(agent.pid).toFixed(1)} MB`);
  const page = await launchConsoleBrowser(server.ca);
  await page.goto(`https://127.0.0.1:${port}/?lang=de`);
  await connectFromConsole(page, deviceId, code, 'Footprint');
  await waitForWindow('request', /^Footprint möchte .* fernsteuern\.$/);
  await clickButton('Zulassen');
  await waitFor('console connected', async () => (await phaseOf(page)) === 'connected', 30000);
  await waitFor('video', async () => (await framesDecoded(page)) > 10, 30000);

  await withAnimator(['--fps', '60'], () => measure('full motion', page, agent.pid));
  await withAnimator(['--fps', '5', '--counter-only'], () => measure('typing', page, agent.pid));
  await withAnimator(['--pause-after-first', '3600'], async () => {
    await sleep(3000);  // the refinement after the last change
    return measure('still', page, agent.pid);
  });

  await page.click('#hangup');
  await waitForWindow('ready again', /^Sicherheitscode \d{6}$/);
  await sleep(5000);  // the pipeline goes within a second; freed memory is handed back 2.5 s after the end
  console.log(`idle, registered, after the session: RSS ${rssMb(agent.pid).toFixed(1)} MB`);
  check(agent.exitCode === null, 'the agent ran through the session');
}

await runChecks('application footprint', main);
