// What the console's browser tests share: the real signalling server on a free port with its state in a
// temporary folder, the server's CA trusted through an NSS database (verification stays on), headless
// Debian Chromium, the agent and console pages, one line per check, and the clean-up at the end (browser
// closed, server stopped with SIGTERM and expected to exit 0, temporary folder removed).
//
//   const harness = createHarness({ name: 'console clipboard test', usage: '<korventa-server>' });
//   await harness.run(async () => { const { port, ca } = await harness.startServer(); … });
//
// run() ends the process: exit 0 when every check passed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { launchFirefox } from './headless-firefox.mjs';

// Chromium's switches for tests: no sandbox (root in a container), software rendering, nothing fetched
// in the background, media plays without a gesture.
export const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=no-user-gesture-required'];

// An NSS database in `db` that trusts the CA at `caPath`: Chromium reads it from $HOME/.pki/nssdb,
// Firefox from its profile.
export function trustCa(db, caPath) {
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'korventa-test-ca', '-i', caPath]);
}

// `name`: how the summary line calls the test; `usage`: its arguments after the script's name;
// `waitTimeoutMs`: how long waitFor waits unless told.
export function createHarness({ name, usage = '<korventa-server>', waitTimeoutMs = 10000 }) {
  const serverPath = process.argv[2];
  if (!serverPath) {
    console.error(`usage: node ${process.argv[1]} ${usage}`);
    process.exit(2);
  }
  const work = mkdtempSync(join(tmpdir(), 'korventa-console-test-'));
  let server = null;
  let serverErrors = '';
  let browser = null;  // what close() ends: a playwright context or a puppeteer browser
  let failures = 0;

  function check(condition, what, detail = '') {
    console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
    if (!condition) failures += 1;
    return condition;
  }

  async function waitFor(what, probe, timeoutMs = waitTimeoutMs) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await probe();
      if (last) return last;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)?.slice(0, 300)})`);
  }

  // The server on a free port of 127.0.0.1 (with `extraArgs` after the usual ones); resolves with the port
  // and the path of its CA certificate.
  function startServer(extraArgs = []) {
    return new Promise((resolve, reject) => {
      server = spawn(serverPath, ['--port', '0', '--state-dir', join(work, 'state'), ...extraArgs],
        { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let port = 0;
      let ca = '';
      server.stdout.on('data', (chunk) => {
        out += chunk;
        port ||= Number((out.match(/listening on 127\.0\.0\.1:(\d+)/) || [])[1] || 0);
        ca ||= (out.match(/CA certificate (\S+)/) || [])[1] || '';
        if (port && ca) resolve({ port, ca });
      });
      server.stderr.on('data', (chunk) => { serverErrors += chunk; });
      server.on('exit', (code) => reject(new Error(`server exited with ${code}: ${out}`)));
    });
  }

  // Chromium with a fresh profile and a temporary $HOME whose NSS database trusts `caPath`.
  async function launchChromium(caPath, { viewport = { width: 1280, height: 1000 } } = {}) {
    const home = join(work, 'home');
    trustCa(join(home, '.pki', 'nssdb'), caPath);
    const context = await chromium.launchPersistentContext(join(work, 'profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      env: { ...process.env, HOME: home },
      viewport,
      args: chromiumArgs,
    });
    closeAtEnd(context);
    return context;
  }

  // Headless `browserName` ("chromium" or "firefox") trusting `caPath`, closed at the end; resolves with a
  // function that opens a page in it.
  async function launchBrowser(browserName, caPath, { viewport } = {}) {
    if (browserName === 'chromium') {
      const context = await launchChromium(caPath, viewport ? { viewport } : {});
      return () => context.newPage();
    }
    const profile = join(work, 'profile');
    trustCa(profile, caPath);
    const firefox = await launchFirefox(profile);
    closeAtEnd(firefox);
    return () => firefox.newPage();
  }

  // A browser launched otherwise (anything with close()), closed at the end.
  function closeAtEnd(closer) {
    browser = closer;
  }

  // The agent's page and the console's page (opened in that order) from `newPage`, with the console
  // page's script errors collected.
  async function openPages(newPage) {
    const agentPage = await newPage();
    const consolePage = await newPage();
    const pageErrors = [];
    consolePage.on('pageerror', (e) => pageErrors.push(String(e)));
    return { agentPage, consolePage, pageErrors };
  }

  async function stopServer() {
    // A clean stop on SIGTERM; in the sanitizer build this is also where leaks would be reported.
    server.removeAllListeners('exit');
    const exited = new Promise((resolve) => server.once('exit', (code, signal) => resolve({ code, signal })));
    server.kill('SIGTERM');
    const result = await Promise.race([exited, new Promise((r) => setTimeout(() => r({ code: 'timeout' }), 15000))]);
    check(result.code === 0, 'server stops cleanly on SIGTERM', JSON.stringify(result) + serverErrors.slice(-2000));
  }

  // Runs the test's `main`, counts a throw as a failed check, cleans up, prints the summary and exits.
  async function run(main) {
    try {
      await main();
    } catch (error) {
      check(false, 'test run', error.stack || String(error));
    } finally {
      if (browser) await browser.close().catch(() => {});
      if (server) await stopServer();
      rmSync(work, { recursive: true, force: true });
    }
    console.log(failures === 0 ? `${name} passed` : `${failures} check(s) failed in the ${name}`);
    process.exit(failures === 0 ? 0 : 1);
  }

  // Waits for the agent page's request number `index` (window.agent.requests) and accepts it there.
  async function acceptRequest(agentPage, { index = 0, what = 'request at the agent' } = {}) {
    const request = await waitFor(what, () => agentPage.evaluate((i) => window.agent.requests[i], index));
    await agentPage.evaluate((id) => window.agent.send({ type: 'accept', sessionId: id }), request.sessionId);
    return request;
  }

  return { work, serverPath, check, waitFor, startServer, launchChromium, launchBrowser, closeAtEnd, openPages, acceptRequest, run };
}

// The console's connect form: device ID, code and (when given) the supporter's name, then "connect".
export async function fillConnectForm(page, { deviceId, code, name }) {
  await page.fill('#device-id', deviceId);
  await page.fill('#code', code);
  if (name !== undefined) await page.fill('#name', name);
  await page.click('#connect');
}

// Defines window.startTestAgent in a page: the agent's side of the signalling and of WebRTC. It fills
// `agent` with registered, requests, ends, offer, sessionId, send(message) and pc, registers as
// "Browser-Agent", answers each session's offer (sending `track` when given, else nothing) and hands the
// console's input channel to onDataChannel (its "files" channel to onFilesChannel). A session's end closes
// its peer connection.
function defineTestAgent() {
  window.startTestAgent = async (agent, port, { track = null, onDataChannel = () => {}, onFilesChannel = () => {},
                                                onSessionEnd = () => {} } = {}) => {
    Object.assign(agent, { registered: null, requests: [], ends: [], ws: null, pc: null });
    const send = (m) => agent.ws.send(JSON.stringify(m));
    agent.send = send;
    agent.ws = new WebSocket(`wss://127.0.0.1:${port}/korventa-support/ws`);
    await new Promise((resolve, reject) => {
      agent.ws.onopen = resolve;
      agent.ws.onerror = () => reject(new Error('agent WebSocket failed'));
    });
    agent.ws.onmessage = async (event) => {
      const m = JSON.parse(event.data);
      if (m.type === 'registered') agent.registered = m;
      if (m.type === 'code') agent.registered.code = m.code;
      if (m.type === 'connection-request') agent.requests.push(m);
      if (m.type === 'session-end') {
        agent.ends.push(m);
        if (agent.pc) agent.pc.close();
        agent.pc = null;
        onSessionEnd(m);
      }
      if (m.type === 'session-start') {
        const pc = new RTCPeerConnection({ iceServers: m.iceServers });
        agent.pc = pc;
        agent.sessionId = m.sessionId;
        pc.onicecandidate = (e) => {
          if (e.candidate && e.candidate.candidate) {
            send({ type: 'signal', sessionId: m.sessionId, data: { candidate: {
              candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex, sdpMid: e.candidate.sdpMid } } });
          }
        };
        // The console's "files" channel carries file transfers only; every test's onDataChannel is the input one.
        pc.ondatachannel = (e) => (e.channel.label === 'files' ? onFilesChannel(e.channel) : onDataChannel(e.channel));
      }
      if (m.type === 'signal' && agent.pc) {
        const pc = agent.pc;
        if (m.data.sdp) {
          agent.offer = m.data.sdp;
          await pc.setRemoteDescription(m.data.sdp);
          if (track) {
            const transceiver = pc.getTransceivers()[0];
            await transceiver.sender.replaceTrack(track);
            transceiver.direction = 'sendonly';
          }
          await pc.setLocalDescription(await pc.createAnswer());
          send({ type: 'signal', sessionId: m.sessionId, data: { sdp: { type: 'answer', sdp: pc.localDescription.sdp } } });
        } else if (m.data.candidate) {
          await pc.addIceCandidate(m.data.candidate).catch(() => {});
        }
      }
    };
    send({ type: 'register', name: 'Browser-Agent' });
  };
}

// Runs `setup(port)` in the agent's page, where it builds its window.agent and calls
// window.startTestAgent(window.agent, port, hooks); resolves with the agent's "registered" message.
export async function installAgent(page, port, setup) {
  // Of browser pages, the server lets only its own open the agent endpoint (a real agent sends no
  // Origin): the stand-in runs on a page of the server's origin (its 404 page will do).
  const origin = `https://127.0.0.1:${port}`;
  if (!page.url().startsWith(`${origin}/`)) await page.goto(`${origin}/test-agent`);
  await page.evaluate(defineTestAgent);
  await page.evaluate(setup, port);
  return page.waitForFunction(() => window.agent.registered).then((h) => h.jsonValue());
}
