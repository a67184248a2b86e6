// The receiving side of the streaming benchmark: headless Chromium (Debian's /usr/bin/chromium) offers
// a receive-only video line and an "input" data channel, plays the agent's video and reads the frame
// counter that the animator draws (see bench/FrameCounterCode.h) from every frame it decodes.
//
//   node receiver.mjs '<options JSON>'    options: { code: {left, top, size, bits}, sourceWidth }
//
// stdout, one JSON object a line: {"type":"ready"}, {"type":"signal","payload":{...}},
//   {"type":"ice","state":...}, {"type":"playing","width":W,"height":H}, {"type":"result",...},
//   {"type":"error","message":...}
// stdin, one JSON object a line: {"type":"signal","payload":{...}}, {"type":"measure","seconds":N},
//   {"type":"record"} (samples are kept from now on), {"type":"stats"} (answered with
//   {"type":"stats","at":ms,"inbound":{...},"samples":[...]}: the receiver's figures and the samples
//   taken since the last "stats"), {"type":"sendFile","mib":N} (the supporter sends the person an N MiB
//   file with the console's own code, console/files.js or the file $KORVENTA_CONSOLE_FILES_JS names, on
//   the "files" channel; answered with {"type":"fileDone","state":...} when it ended), {"type":"exit"}
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { openHeadlessPage, out } from '../../tests/browser/headless-chromium.mjs';

const options = JSON.parse(process.argv[2] || '{}');
const { page, finish } = await openHeadlessPage('korventa-bench-chromium-', 'emitToBench');

await page.evaluate(async (options) => {
  const code = options.code;
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.createDataChannel('input');
  // A file of the person (the link bench's --file-mib): taken, counted and confirmed as the console does,
  // its bytes let go at once.
  const files = pc.createDataChannel('files');
  window.filesChannel = files;
  files.binaryType = 'arraybuffer';
  let incoming = null;
  files.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) {
      if (!incoming) return;
      incoming.received += event.data.byteLength - 16;
      if (incoming.received - incoming.confirmed >= 1024 * 1024 || incoming.received === incoming.size) {
        incoming.confirmed = incoming.received;
        files.send(JSON.stringify({ kind: 'fileProgress', id: incoming.id, received: incoming.received }));
      }
      return;
    }
    const message = JSON.parse(event.data);
    if (message.kind === 'fileOffer') {
      incoming = { id: message.id, size: message.size, received: 0, confirmed: 0 };
      files.send(JSON.stringify({ kind: 'fileAccepted', id: message.id }));
    } else if (message.kind === 'fileEnd' && incoming && incoming.received === incoming.size) {
      files.send(JSON.stringify({ kind: 'fileSaved', id: incoming.id, name: 'bench.bin' }));
    }
  };
  pc.oniceconnectionstatechange = () => emitToBench({ type: 'ice', state: pc.iceConnectionState });
  pc.onicecandidate = (event) => {
    if (!event.candidate || !event.candidate.candidate) return;
    emitToBench({ type: 'signal', payload: { candidate: {
      candidate: event.candidate.candidate, sdpMLineIndex: event.candidate.sdpMLineIndex,
      sdpMid: event.candidate.sdpMid } } });
  };

  // Every decoded frame, taken from the track as the decoder hands it out: when (wall clock, ms) and
  // the counter it carries (-1 unreadable). Presented frames of the <video> element are counted apart.
  window.samples = [];
  window.presented = 0;
  window.recording = false;
  let announced = false;
  let canvas = null;

  // Reads the counter from the frame's luma (or, for frames that cannot be copied out, from a canvas).
  async function readCounter(frame) {
    const scale = frame.displayWidth / options.sourceWidth;
    const size = code.size * scale;
    const left = Math.floor(code.left * scale) & ~1;
    const top = Math.floor(code.top * scale) & ~1;
    const width = Math.min(frame.codedWidth - left, Math.ceil(size * 2 * code.bits + 2) & ~1);
    const height = Math.ceil(size + 2) & ~1;
    let luma;
    try {
      const rect = { x: left, y: top, width, height };
      const buffer = new Uint8Array(frame.allocationSize({ rect }));
      const layout = await frame.copyTo(buffer, { rect });
      if (!['I420', 'I420A', 'NV12', 'I422', 'I444'].includes(frame.format)) throw new Error(frame.format);
      luma = (x, y) => buffer[layout[0].offset + y * layout[0].stride + x];
    } catch {
      if (!canvas) canvas = new OffscreenCanvas(width, height);
      const context2d = canvas.getContext('2d', { willReadFrequently: true });
      context2d.drawImage(frame, left, top, width, height, 0, 0, width, height);
      const pixels = context2d.getImageData(0, 0, width, height).data;
      luma = (x, y) => { const at = (y * width + x) * 4; return (pixels[at] + pixels[at + 1] + pixels[at + 2]) / 3; };
    }
    const bit = (index) => {
      const x = Math.floor(code.left * scale + (index + 0.5) * size) - left;
      const y = Math.floor(code.top * scale + size / 2) - top;
      return luma(x, y) > 127 ? 1 : 0;
    };
    let counter = 0;
    for (let i = 0; i < code.bits; ++i) {
      const value = bit(i);
      if (value === bit(i + code.bits)) return -1;  // a pair that does not mirror: damaged frame
      counter |= value << i;
    }
    return counter;
  }

  async function readFrames(track) {
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    for (;;) {
      const { value: frame, done } = await reader.read();
      if (done) return;
      const arrivedAt = performance.timeOrigin + performance.now();
      if (!announced) {
        announced = true;
        emitToBench({ type: 'playing', width: frame.displayWidth, height: frame.displayHeight });
      }
      if (window.recording) {
        const counter = await readCounter(frame).catch(() => -1);
        window.samples.push([counter, arrivedAt, frame.displayWidth, frame.displayHeight]);
      }
      frame.close();
    }
  }

  pc.ontrack = (event) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    document.body.appendChild(video);
    const onPresented = () => {
      if (window.recording) window.presented += 1;
      video.requestVideoFrameCallback(onPresented);
    };
    video.requestVideoFrameCallback(onPresented);
    video.play().catch(() => {});
    readFrames(event.track).catch((error) => emitToBench({ type: 'error', message: String(error) }));
  };

  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  emitToBench({ type: 'signal', payload: { sdp: { type: offer.type, sdp: offer.sdp } } });
}, options);
out({ type: 'ready' });

async function inboundVideo() {
  return page.evaluate(async () => {
    const stats = await pc.getStats();
    let inbound = null;
    stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s; });
    if (!inbound) return null;
    return {
      framesDecoded: inbound.framesDecoded || 0, framesDropped: inbound.framesDropped || 0,
      packetsLost: inbound.packetsLost || 0, frameWidth: inbound.frameWidth || 0,
      frameHeight: inbound.frameHeight || 0, totalDecodeTime: inbound.totalDecodeTime || 0,
      jitterBufferDelay: inbound.jitterBufferDelay || 0,
      jitterBufferEmittedCount: inbound.jitterBufferEmittedCount || 0,
      jitterBufferTargetDelay: inbound.jitterBufferTargetDelay || 0,
      codec: inbound.codecId ? stats.get(inbound.codecId)?.mimeType || null : null,
      framesReceived: inbound.framesReceived || 0, keyFramesDecoded: inbound.keyFramesDecoded || 0,
      freezeCount: inbound.freezeCount || 0, totalFreezesDuration: inbound.totalFreezesDuration || 0,
      nackCount: inbound.nackCount || 0, pliCount: inbound.pliCount || 0, firCount: inbound.firCount || 0,
      bytesReceived: inbound.bytesReceived || 0, packetsReceived: inbound.packetsReceived || 0,
      roundTripTime: (() => {
        let rtt = null;
        stats.forEach((s) => {
          if (s.type === 'candidate-pair' && s.nominated && s.currentRoundTripTime !== undefined) rtt = s.currentRoundTripTime;
        });
        return rtt;
      })(),
    };
  });
}

async function handle(command) {
  switch (command.type) {
    case 'signal':
      await page.evaluate(async (payload) => {
        if (payload.sdp) await pc.setRemoteDescription(payload.sdp);
        else if (payload.candidate) await pc.addIceCandidate(payload.candidate).catch(() => {});
      }, command.payload);
      break;
    case 'measure': {
      const before = await inboundVideo();
      const startedAt = Date.now();
      await page.evaluate(() => { window.samples = []; window.presented = 0; window.recording = true; });
      await new Promise((resolve) => setTimeout(resolve, command.seconds * 1000));
      const { samples, presented } = await page.evaluate(() => {
        window.recording = false;
        return { samples: window.samples, presented: window.presented };
      });
      const seconds = (Date.now() - startedAt) / 1000;
      const after = await inboundVideo();
      out({ type: 'result', seconds, samples, presented, before, after });
      break;
    }
    case 'record':
      await page.evaluate(() => { window.samples = []; window.presented = 0; window.recording = true; });
      break;
    case 'stats': {
      const inbound = await inboundVideo();
      const samples = await page.evaluate(() => { const taken = window.samples; window.samples = []; return taken; });
      out({ type: 'stats', at: Date.now(), inbound, samples });
      break;
    }
    case 'sendFile': {
      const code = readFileSync(process.env.KORVENTA_CONSOLE_FILES_JS ||
                                new URL('../../console/files.js', import.meta.url), 'utf8');
      await page.addScriptTag({ content: code });
      await page.evaluate(async (mib) => {
        const channel = window.filesChannel;
        if (channel.readyState !== 'open') await new Promise((resolve) => channel.addEventListener('open', resolve, { once: true }));
        // The console's files panel, as much of it as the code asks for.
        const panel = document.createElement('section');
        for (const name of ['list', 'incoming', 'request-status']) {
          const list = document.createElement(name === 'request-status' ? 'span' : 'ul');
          list.dataset.files = name;
          panel.append(list);
        }
        for (const name of ['send', 'request']) {
          const button = document.createElement('button');
          button.dataset.files = name;
          panel.append(button);
        }
        const picker = document.createElement('input');
        picker.type = 'file';
        picker.dataset.files = 'picker';
        const reason = document.createElement('input');
        reason.dataset.files = 'reason';
        panel.append(picker, reason);
        document.body.append(panel);
        const sender = KorventaFiles.attach({ root: panel, dropTarget: null });
        sender.useChannel(channel);
        const piece = crypto.getRandomValues(new Uint8Array(64 * 1024));
        const parts = [];
        for (let i = 0; i < mib * 16; i += 1) parts.push(piece);
        sender.offer([new File(parts, 'bench.bin')]);
        const watch = setInterval(() => {
          const [transfer] = sender.record;
          if (!['saved', 'failed', 'cancelled'].includes(transfer.state)) return;
          clearInterval(watch);
          emitToBench({ type: 'fileDone', state: transfer.state, status: transfer.status });
        }, 100);
      }, command.mib);
      break;
    }
    case 'exit':
      await finish(0);
      break;
    default:
      out({ type: 'error', message: `unknown command ${command.type}` });
  }
}

let queue = Promise.resolve();
createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  queue = queue.then(() => handle(JSON.parse(line))).catch((error) => out({ type: 'error', message: String(error) }));
}).on('close', () => { queue.then(() => finish(0)); });
process.on('SIGTERM', () => finish(0));
