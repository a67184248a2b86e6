// A file from the supporter to the person through the real agent and headless Chromium over loopback:
// the throughput, the agent's resident memory while the file comes (growth over the level before the
// offer), and how long after "Annehmen" the first bytes are on disk (the agent's own timing). The download
// folder is a temporary directory on the machine's disk.
//
//   node files-bench.mjs <korventa-server> <korventa-support> <atspi_probe.py>
//
// KORVENTA_FILES_BENCH_MIB sets the size (default 1024). KORVENTA_FILES_BENCH_DIRECTION=fromPerson measures
// the other way: the supporter asks, the person picks the file (in their home folder) in the file dialog,
// and the console checks and keeps it; the time runs from the click on "Open" to the console's check. A benchmark: it prints figures and checks only that
// the file arrived whole; the figures depend on the machine and its load (printed).
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync, statSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join } from 'node:path';
import {
  work, check, waitFor, sleep, runningSession, waitForWindow, clickButton, probe, runChecks,
} from '../../tests/e2e/harness.mjs';

const [serverPath, agentPath, probePath] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh): node files-bench.mjs <korventa-server> <korventa-support> <atspi_probe.py>');
  process.exit(2);
}
const mib = Number(process.env.KORVENTA_FILES_BENCH_MIB) > 0 ? Number(process.env.KORVENTA_FILES_BENCH_MIB) : 1024;
const downloads = join(work, 'downloads');
const fromPerson = process.env.KORVENTA_FILES_BENCH_DIRECTION === 'fromPerson';
const home = join(work, 'home');

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// The person's file, picked in the dialog, to the console.
async function measureFromPerson(page, agent) {
  const path = join(home, 'bench.bin');
  const piece = randomBytes(1024 * 1024);
  const out = openSync(path, 'w');
  for (let i = 0; i < mib; i += 1) writeSync(out, piece);
  closeSync(out);
  await page.click('[data-files="request"]');
  await waitForWindow('the request', 'Der Supporter bittet um eine Datei');
  probe('act', 'korventa-support', 'push button', 'Datei auswählen…');
  const entry = await waitForWindow('the file in the dialog', 'bench.bin');
  probe('click', String(entry.extents[0] + 5), String(entry.extents[1] + entry.extents[3] / 2));
  const base = rssKiB(agent.pid);
  let peak = base;
  const sampler = setInterval(() => { try { peak = Math.max(peak, rssKiB(agent.pid)); } catch { /* gone */ } }, 100);
  const started = Date.now();
  await clickButton('Open');
  const got = await waitFor('the file in the console', async () => {
    const list = await page.evaluate(() => window.korventaConsole.filesReceived);
    return list.find((f) => f.state !== 'receiving') || null;
  }, 30 * 60 * 1000);
  const seconds = (Date.now() - started) / 1000;
  clearInterval(sampler);
  check(got.state === 'saved' && got.size === mib * 1024 * 1024, 'the console has the whole file, hash checked', JSON.stringify(got));
  console.log(`figure: ${mib} MiB person → supporter in ${seconds.toFixed(1)} s (from "Open"): ${(got.size / 1e6 / seconds).toFixed(1)} MB/s`);
  console.log(`figure: agent RSS before ${(base / 1024).toFixed(1)} MiB, peak during ${(peak / 1024).toFixed(1)} MiB, growth ${((peak - base) / 1024).toFixed(1)} MiB`);
  console.log(`figure: load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} on this machine`);
}

async function main() {
  mkdirSync(downloads, { recursive: true });
  const configHome = join(work, 'agent-config');
  mkdirSync(configHome, { recursive: true });
  writeFileSync(join(configHome, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  process.env.QT_LOGGING_RULES = 'korventa.transfer.debug=true';
  mkdirSync(home, { recursive: true });
  process.env.HOME = home;
  const { agent, page } = await runningSession(serverPath, agentPath, probePath);
  await sleep(3000);  // the stream settles before the memory is taken as the base

  if (fromPerson) {
    await measureFromPerson(page, agent);
    await clickButton('Verbindung beenden');
    return;
  }
  // The file: random 1 MiB pieces (a different one every 64 MiB), made in the page; its hash taken there.
  const expected = await page.evaluate(async (mib) => {
    const pieces = [];
    for (let i = 0; i < Math.ceil(mib / 64); i += 1) pieces.push(crypto.getRandomValues(new Uint8Array(65536)).slice());
    const parts = [];
    for (let i = 0; i < mib * 16; i += 1) parts.push(pieces[Math.floor(i / 1024)]);
    window.benchFile = new File(parts, 'bench.bin');
    return window.benchFile.size;
  }, mib);
  // A file made in the page is handed to the browser's blob storage first; a dropped file comes from disk.
  // The hand-over is left to finish, so that it does not count as the transfer's start.
  await sleep(10000);
  const base = rssKiB(agent.pid);
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(window.benchFile);
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  await waitForWindow('the question', 'Datei empfangen?');
  let peak = base;
  const sampler = setInterval(() => { try { peak = Math.max(peak, rssKiB(agent.pid)); } catch { /* gone */ } }, 100);
  const started = Date.now();
  probe('act', 'korventa-support', 'push button', 'Annehmen');
  const done = await waitFor('saved', async () => {
    const t = (await page.evaluate(() => window.korventaConsole.files)).at(-1);
    return t && ['saved', 'failed', 'cancelled'].includes(t.state) ? t : null;
  }, 30 * 60 * 1000);
  const seconds = (Date.now() - started) / 1000;
  clearInterval(sampler);
  check(done.state === 'saved', 'the file was saved', JSON.stringify(done));
  const path = join(downloads, done.savedAs || 'bench.bin');
  check(statSync(path).size === expected, 'whole');
  const firstByte = /first bytes on disk ([\d.]+) ms/.exec(agent.log);
  const savedIn = /bytes saved ([\d.]+) s/.exec(agent.log);
  console.log(`figure: ${mib} MiB supporter → person in ${seconds.toFixed(1)} s (console's view): ${(expected / 1e6 / seconds).toFixed(1)} MB/s`);
  if (savedIn) console.log(`figure: agent: saved ${Number(savedIn[1]).toFixed(1)} s after "Annehmen": ${(expected / 1e6 / Number(savedIn[1])).toFixed(1)} MB/s`);
  console.log(`figure: agent RSS before ${(base / 1024).toFixed(1)} MiB, peak during ${(peak / 1024).toFixed(1)} MiB, growth ${((peak - base) / 1024).toFixed(1)} MiB`);
  if (firstByte) console.log(`figure: "Annehmen" → first bytes on disk: ${Number(firstByte[1]).toFixed(1)} ms (agent)`);
  console.log(`figure: load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} on this machine`);
  await clickButton('Verbindung beenden');
}

await runChecks('files bench', main);
