// The README's first command as a newcomer meets it: `bash scripts/run.sh` with a run directory and a
// home of its own starts the server and the agent and prints the supporter login once; the certificate
// commands it prints, run as printed in a home whose Chromium has no certificate store yet, make Chromium
// trust the server; Chromium logs in on the console with the printed login, password and the code from
// the printed otpauth:// URI. Ctrl-C (SIGINT) stops everything. A second run with the same directory
// prints no login, and the account from the first run still logs in.
//
//   node run-script-case.mjs <source dir>
//
// run.sh builds in <source dir>/build: run it after the build, where that is a no-op.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { work, check, waitFor, start, launchChromiumAt, logInOnConsole, runChecks } from './harness.mjs';
import { secretFromEnrolment, totp } from '../browser/totp.mjs';

const [sourceDir] = process.argv.slice(2);
if (!sourceDir) {
  console.error('usage: node run-script-case.mjs <source dir>');
  process.exit(2);
}

const home = join(work, 'home');
mkdirSync(home, { recursive: true });
const env = { ...process.env, HOME: home, KORVENTA_RUN_DIR: join(work, 'run'), KORVENTA_PORT: '0' };
delete env.XDG_STATE_HOME;

// One run of run.sh, up to its "running" lines; returns the process and what it printed.
async function runScript(name) {
  const run = start('/bin/bash', [join(sourceDir, 'scripts', 'run.sh')], env, name);
  const url = await waitFor(`${name}: running`, async () => {
    if (run.exitCode !== null) throw new Error(`run.sh ended (${run.exitCode}): ${run.log.slice(-2000)}`);
    return (run.log.match(/Supporter console:\s+(https:\/\/127\.0\.0\.1:\d+\/)/) || [])[1];
  }, 240000);
  return { run, url };
}

async function stopWithCtrlC(run) {
  const ended = new Promise((resolve) => run.once('exit', resolve));
  run.kill('SIGINT');
  await waitFor('run.sh ending', async () => run.exitCode !== null || run.signalCode !== null, 15000);
  await ended;
}

const unreachable = (url) => fetch(url).then(() => false, (error) => /ECONNREFUSED/.test(String(error.cause?.code || error.cause)));

async function main() {
  const first = await runScript('run.sh (first)');
  const printed = first.run.log;
  const login = (printed.match(/^Login: (\S+)$/m) || [])[1];
  const password = (printed.match(/^Password: (\S+)$/m) || [])[1];
  const secret = secretFromEnrolment(printed);
  check(login === 'supporter' && password?.length === 20 && secret.length === 20,
    'the first run prints a login, a password and the second factor', printed.slice(0, 600));
  check(printed.split('Password:').length === 2 && printed.split('otpauth://').length === 2, 'each once');

  // The certificate lines as printed, run in the newcomer's home.
  const commands = printed.split('\n').map((l) => l.trim()).filter((l) => /certutil/.test(l)).map((l) => l.replace(/\)$/, ''));
  check(commands.length >= 1, 'it prints how to trust the CA', commands.join(' | '));
  for (const command of commands) execFileSync('/bin/bash', ['-c', command], { env });

  const page = await launchChromiumAt(home);
  await page.goto(`${first.url}?lang=de`);
  const who = await logInOnConsole(page, login, password, totp(secret));
  check(who === 'Angemeldet: Lokaler Supporter · Lokale Probe', 'Chromium logs in with what was printed', who);
  const serverLog = join(env.KORVENTA_RUN_DIR, 'server.log');
  await waitFor('the agent at the server', async () => /agent "\d{9}" registered/.test(execFileSync('cat', [serverLog]).toString()), 30000);
  check(true, 'the agent it started is registered at the server');

  await stopWithCtrlC(first.run);
  check(await unreachable(first.url), 'Ctrl-C stops the server');

  const second = await runScript('run.sh (second)');
  check(!/Password:|otpauth:\/\//.test(second.run.log), 'the second run prints no login', second.run.log.slice(0, 600));
  // The code just used is spent; the next step's is taken (one step of clock skew).
  await page.goto(`${second.url}?lang=de`);
  const again = await logInOnConsole(page, login, password, totp(secret, 1));
  check(again === 'Angemeldet: Lokaler Supporter · Lokale Probe', 'the account from the first run logs in again', again);
  await stopWithCtrlC(second.run);
}

await runChecks('run script case', main);
