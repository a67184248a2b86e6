// The console's side of file transfers without a browser: its SHA-256 against node's, the chunk layout the
// agent reads (transfer/FileMessage.h), which replies of the agent it takes, and how much of a file it keeps
// in flight for the rate the agent confirms.
//   node files-test.mjs    exits 0 when every check passed; prints one line per check.
import { createHash, randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { Sha256, FilePacer, encodeChunk, decodeFileReply, CHUNK_BYTES } = require('../../console/files.js');

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
}

// Lengths around the 64-byte block and its 56-byte padding edge, fed in uneven pieces.
for (const length of [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 1000, 65520 * 3 + 7]) {
  const bytes = randomBytes(length);
  const hash = new Sha256();
  for (let at = 0, step = 1; at < length; at += step, step = step * 3 + 1) hash.update(bytes.subarray(at, at + step));
  const expected = createHash('sha256').update(bytes).digest('hex');
  check(hash.hex() === expected, `SHA-256 of ${length} bytes in pieces`);
}

const chunk = encodeChunk(0x01020304, 2 ** 40 + 5, Uint8Array.from([9, 8, 7]));
check(Buffer.from(chunk.subarray(0, 16)).toString('hex') === '4b5646310102030400000100' + '00000005', 'chunk header: magic, id, offset (big endian)',
  Buffer.from(chunk.subarray(0, 16)).toString('hex'));
check(chunk.length === 19 && chunk[16] === 9 && chunk[18] === 7, 'chunk bytes follow the header');
check(CHUNK_BYTES === 65536, 'chunks of at most 64 KiB');

const rows = [
  [{ kind: 'fileAccepted', id: 3 }, { kind: 'fileAccepted', id: 3, progressMs: null }],
  [{ kind: 'fileAccepted', id: 3, progressMs: 100 }, { kind: 'fileAccepted', id: 3, progressMs: 100 }],
  [{ kind: 'fileAccepted', id: 3, progressMs: '100' }, { kind: 'fileAccepted', id: 3, progressMs: null }],
  [{ kind: 'fileProgress', id: 3, received: 1048576 }, { kind: 'fileProgress', id: 3, received: 1048576 }],
  [{ kind: 'fileProgress', id: 3, received: -1 }, null],
  [{ kind: 'fileSaved', id: 3, name: 'a (1).txt' }, { kind: 'fileSaved', id: 3, name: 'a (1).txt' }],
  [{ kind: 'fileRefused', id: 3, reason: 'tooLarge', limit: 4096 }, { kind: 'fileRefused', id: 3, reason: 'tooLarge', limit: 4096 }],
  [{ kind: 'fileRefused', id: 3, reason: 'person' }, { kind: 'fileRefused', id: 3, reason: 'person', limit: null }],
  [{ kind: 'fileFailed', id: 3, reason: '<img src=x>' }, { kind: 'fileFailed', id: 3, reason: 'unknown', limit: null }],
  [{ kind: 'fileCancel', id: 3 }, { kind: 'fileCancel', id: 3 }],
  [{ kind: 'fileAccepted', id: '3' }, null],
  [{ kind: 'fileAccepted', id: 0 }, null],
  [{ kind: 'chat', id: 3, text: 'x' }, null],
];
for (const [message, expected] of rows) {
  const got = decodeFileReply(message);
  check(JSON.stringify(got) === JSON.stringify(expected), `reply ${JSON.stringify(message)}`, JSON.stringify(got));
}

// The pacer: an agent that confirms only every MiB keeps the fixed 8 MiB / 1 MiB of before, whatever it
// confirms; to one that confirms every 100 ms the window is the confirmed rate (last two seconds) times the
// shortest delay from sending to confirmation (of the whole transfer) plus 100 ms, the buffer 0.2 s of the rate,
// within 64 KiB and 8 MiB / 1 MiB.
const MiB = 1024 * 1024;
const pacerRows = [
  // [name, what the agent said in its acceptance, events ['sent', end, ms] / ['confirmed', received, ms],
  //  in flight, buffer]
  ['old agent', null, [['sent', 4 * MiB, 0], ['confirmed', 0, 0], ['confirmed', 4 * MiB, 1000]], 8 * MiB, MiB],
  ['nonsense progressMs', 5000, [['sent', 4 * MiB, 0], ['confirmed', 0, 0], ['confirmed', 4 * MiB, 1000]], 8 * MiB, MiB],
  ['nothing confirmed yet', 100, [['sent', 65536, 0]], 65536, 65536],
  ['a span too short to tell', 100, [['sent', 50000, 0], ['confirmed', 0, 0], ['confirmed', 50000, 100]], 65536, 65536],
  ['10 Mbit/s, 100 ms', 100, [['confirmed', 0, 0], ['sent', 625000, 400], ['confirmed', 625000, 500],
    ['sent', 1250000, 900], ['confirmed', 1250000, 1000]], 250000, 250000],
  ['the shortest delay counts', 100, [['confirmed', 0, 0], ['sent', 625000, 200], ['confirmed', 625000, 500],
    ['sent', 1250000, 900], ['confirmed', 1250000, 1000]], 250000, 250000],
  ['a stall: at least a chunk', 100, [['confirmed', 0, 0], ['sent', 1000, 900], ['confirmed', 1000, 1000]], 65536, 65536],
  ['loopback: the ceilings', 100, [['confirmed', 0, 0], ['sent', 40 * MiB, 900], ['confirmed', 40 * MiB, 1000]], 8 * MiB, MiB],
  ['the rate of the last two seconds, the shortest delay of all', 100, [['confirmed', 0, 0], ['sent', 40 * MiB, 990], ['confirmed', 40 * MiB, 1000],
    ['sent', 40 * MiB + 625000, 3900], ['confirmed', 40 * MiB + 625000, 4000],
    ['sent', 40 * MiB + 1250000, 4900], ['confirmed', 40 * MiB + 1250000, 5000]], 68750, 125000],
];
for (const [name, progressMs, events, inFlight, buffer] of pacerRows) {
  const pacer = new FilePacer(progressMs);
  for (const [what, bytes, at] of events) pacer[what](bytes, at);
  check(pacer.inFlightLimit() === inFlight && pacer.bufferLimit() === buffer, `pacer: ${name}`,
    `in flight ${pacer.inFlightLimit()}, buffer ${pacer.bufferLimit()}`);
}

console.log(failures === 0 ? 'files test passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
