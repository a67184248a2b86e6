// Endurance of the real application: the agent's executable with its window (under the test's Xvfb), the
// signalling server and headless Chromium on the supporter console, through many remote sessions in a
// row and then an idle stretch with server restarts. After each session the agent's resident memory,
// threads and file descriptors are read from /proc and printed.
//
//   node app-sessions.mjs <korventa-server> <korventa-support> <atspi_probe.py>
//
// KORVENTA_SOAK_SESSIONS sets the number of sessions (default 20), KORVENTA_SOAK_RESTARTS the number of
// server restarts afterwards (default 3); KORVENTA_SOAK_SMAPS_DIR, when set, receives a copy of the agent's
// /proc/PID/smaps after each session (smaps-N.txt), to see which mappings grow. Sessions end in turn by the supporter's hang-up, by the
// person's "Verbindung beenden" and by the supporter's page going away.
//
// Checks: every session streams and ends cleanly; afterwards the agent holds no more threads and file
// descriptors than after the first session (both counted once idle pool workers have ended), and its
// memory has stopped growing (at most KORVENTA_SOAK_RSS_LIMIT_MB, default 5, between the first session
// and the end).
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  check, waitFor, sleep, stop, startServer, startServerAndAgent, windowNames,
  hasName, waitForWindow, clickButton, registrationInWindow, launchConsoleBrowser, statusOf, phaseOf,
  connectFromConsole, runChecks,
} from '../e2e/harness.mjs';

const [serverPath, agentPath, probePath] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh): node app-sessions.mjs <korventa-server> <korventa-support> <atspi_probe.py>');
  process.exit(2);
}
const positive = (name, fallback) => (Number(process.env[name]) > 0 ? Number(process.env[name]) : fallback);
const sessions = positive('KORVENTA_SOAK_SESSIONS', 20);
const restarts = positive('KORVENTA_SOAK_RESTARTS', 3);
const rssLimitMb = positive('KORVENTA_SOAK_RSS_LIMIT_MB', 5);
const endings = ['supporter hang-up', 'Verbindung beenden', 'page gone'];

function figures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { rssMb: field('VmRSS') / 1024, threads: field('Threads'), fds: readdirSync(`/proc/${pid}/fd`).length };
}

// The agent's threads by name and its descriptors by what they point at, to say which one came or went.
function census(pid) {
  const read = (path) => { try { return readFileSync(path, 'utf8').trim(); } catch { return '?'; } };
  const link = (path) => { try { return readlinkSync(path).replace(/\d+/g, 'N'); } catch { return '?'; } };
  const threads = readdirSync(`/proc/${pid}/task`).map((tid) => read(`/proc/${pid}/task/${tid}/comm`));
  const fds = readdirSync(`/proc/${pid}/fd`).map((fd) => link(`/proc/${pid}/fd/${fd}`));
  return { threads, fds };
}
// Idle workers of Qt's and GLib's thread pools (each Qt one with its event descriptor) stay for a while
// after their last task (Qt 30 s, GLib 15 s) and are started again by the next: how many exist at one
// moment says nothing about a leak. Threads and descriptors are compared once they have all gone, so
// what is left is what the agent really keeps.
const isPoolWorker = (name) => name === 'Thread (pooled)' || name.startsWith('pool-');
async function settledFigures(pid) {
  const began = Date.now();
  const settled = await waitFor('idle pool workers to end', async () => {
    const f = figures(pid);
    return census(pid).threads.some(isPoolWorker) ? null : f;
  }, 60000);
  return { ...settled, settleMs: Date.now() - began };
}

// What `after` holds more of than `before`, as "name ×count".
function surplus(before, after) {
  const count = (list) => list.reduce((m, x) => m.set(x, (m.get(x) || 0) + 1), new Map());
  const b = count(before);
  return [...count(after)].filter(([x, n]) => n > (b.get(x) || 0)).map(([x, n]) => `${x} ×${n - (b.get(x) || 0)}`).join(', ');
}
const describe = (f) => `RSS ${f.rssMb.toFixed(1)} MB, threads ${f.threads}, fds ${f.fds}`;

const readyInWindow = async () => waitFor('window ready', async () => {
  const names = windowNames();
  return hasName(names, /^Sicherheitscode \d{6}$/) && !hasName(names, 'Verbindung beenden');
}, 20000);

async function runSession(number, page, deviceId, code, consoleUrl, agentPid) {
  await connectFromConsole(page, deviceId, code, 'Soak');
  await waitForWindow('request', /^Soak möchte .* fernsteuern\.$/);
  await clickButton('Zulassen');
  await waitFor('console connected', async () => (await phaseOf(page)) === 'connected', 30000);
  // The screen stands still here: after the first pictures the agent repeats its image once a second, so
  // a few decoded frames show the stream runs (ten would keep each session waiting about ten seconds).
  await waitFor('video', async () => {
    const s = await page.evaluate(() => window.korventaConsole.stats);
    return s.framesDecoded >= 3 && s.frameWidth > 0;
  }, 30000);
  const streaming = figures(agentPid);
  const ending = endings[(number - 1) % endings.length];
  if (ending === 'supporter hang-up') {
    await page.click('#hangup');
  } else if (ending === 'Verbindung beenden') {
    await clickButton('Verbindung beenden');
    await waitFor('end in the console', async () =>
      (await statusOf(page)) === 'Die Person am Gerät hat die Verbindung beendet.');
  } else {
    await page.goto('about:blank');
    await page.goto(consoleUrl);
  }
  await readyInWindow();
  return { ending, streaming };
}

async function main() {
  const started = await startServerAndAgent(serverPath, agentPath, probePath);
  const { agent, port, stateDir } = started;
  let { server } = started;
  // The first start of the application loads Qt Quick and its fonts: on a busy machine that takes a while.
  let { deviceId, code } = await registrationInWindow(60000);
  const consoleUrl = `https://127.0.0.1:${port}/?lang=de`;
  const page = await launchConsoleBrowser(server.ca);
  await page.goto(consoleUrl);
  console.log(`before the first session: ${describe(figures(agent.pid))}`);

  let afterFirst = null;
  let afterFirstCensus = null;
  for (let number = 1; number <= sessions; number += 1) {
    const began = Date.now();
    const { ending, streaming } = await runSession(number, page, deviceId, code, consoleUrl, agent.pid);
    // The pipeline is torn down within a second of the end, and the agent hands the freed memory back
    // to the system 2.5 s after the end.
    await sleep(3000);
    const now = figures(agent.pid);
    console.log(`session ${String(number).padStart(2)} (${ending}): ${Date.now() - began} ms; while streaming ` +
                `RSS ${streaming.rssMb.toFixed(1)} MB; after: ${describe(now)}`);
    if (number === 1) {
      afterFirst = await settledFigures(agent.pid);
      afterFirstCensus = census(agent.pid);
      console.log(`after session 1, once the idle pool workers had gone (${afterFirst.settleMs} ms): ${describe(afterFirst)}`);
    }
    if (process.env.KORVENTA_SOAK_SMAPS_DIR) {
      // (/proc files report no size, so they are read rather than copied)
      writeFileSync(join(process.env.KORVENTA_SOAK_SMAPS_DIR, `smaps-${number}.txt`),
                    readFileSync(`/proc/${agent.pid}/smaps`));
    }
    // A supporter let in renews the code.
    const used = code;
    code = (await waitFor('a new code', async () => {
      const r = await registrationInWindow();
      return r.code !== used ? r : null;
    })).code;
  }

  for (let restart = 1; restart <= restarts; restart += 1) {
    await stop(server);
    await waitForWindow('connection lost', 'Keine Verbindung zum Server — versuche erneut…');
    server = await startServer(serverPath, port, stateDir);
    await waitFor('agent re-registered', async () => server.log.includes(`agent "${deviceId}" registered`), 20000);
    await registrationInWindow();
    console.log(`idle, server restart ${restart}: ${describe(figures(agent.pid))}`);
  }

  const end = await settledFigures(agent.pid);
  const endCensus = census(agent.pid);
  console.log(`soak of the application: ${sessions} sessions, ${restarts} server restarts; after session 1: ` +
              `${describe(afterFirst)}; at the end (${end.settleMs} ms for the pool workers to end): ${describe(end)}`);
  check(agent.exitCode === null, 'the agent is still running');
  // An OpenGL driver in the process (Mesa's llvmpipe without a GPU) holds ~90 MB for the window alone.
  const glDrivers = readFileSync(`/proc/${agent.pid}/maps`, 'utf8').split('\n')
    .map((line) => line.split(/\s+/)[5] ?? '').filter((file) => /\/dri\/|libLLVM/.test(file));
  check(glDrivers.length === 0, `the window is drawn without an OpenGL driver (${[...new Set(glDrivers)].join(', ')})`);
  check(end.threads <= afterFirst.threads, `threads do not grow (${afterFirst.threads} -> ${end.threads})`,
        `more at the end: ${surplus(afterFirstCensus.threads, endCensus.threads)}`);
  check(end.fds <= afterFirst.fds, `file descriptors do not grow (${afterFirst.fds} -> ${end.fds})`,
        `more at the end: ${surplus(afterFirstCensus.fds, endCensus.fds)}`);
  check(end.rssMb - afterFirst.rssMb <= rssLimitMb,
        `resident memory grows at most ${rssLimitMb} MB after the first session ` +
        `(${afterFirst.rssMb.toFixed(1)} -> ${end.rssMb.toFixed(1)} MB)`);
}

await runChecks('application soak', main);
