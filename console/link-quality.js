// The link as the supporter console shows it: received bitrate, decoded frames per second and round
// trip from the peer connection's statistics once a second, and whether the connection is poor — a
// freeze of the picture that the link caused, a round trip above 400 ms or more than 5 % of packets lost.
// The sign shows after 2 poor seconds in a row and goes after 5 good ones, so it does not flicker.
//
// A freeze (the browsers' freezeCount) only says that a picture came late against the recent frame rate:
// the agent sends 30 pictures a second while the screen changes and repeats the last one once a second
// while it stands still, and both browsers count such seconds after motion as freezes (on loopback, the
// screen moving 2 s in every 6: Firefox 58 and Chromium 73 freezes in 100 s, no packet lost, no NACK or
// PLI, round trip 0). So a freeze
// counts only together with a sign that the link lost or held back data in that second: packets lost,
// retransmissions or new pictures asked for (NACK, PLI, FIR), frames dropped, or no packet at all.
// Loaded by the console page; also a CommonJS module for the tests.
(function (root) {
  'use strict';

  const POOR_SECONDS = 2;
  const GOOD_SECONDS = 5;
  const POOR_ROUND_TRIP_MS = 400;
  const POOR_LOSS = 0.05;

  // The figures of one statistics report (a list of its entries); null without a video receiver.
  function reading(entries) {
    let inbound = null;
    let roundTripMs = null;
    for (const entry of entries) {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') inbound = entry;
      if (entry.type === 'candidate-pair' && entry.nominated && entry.state === 'succeeded' &&
          typeof entry.currentRoundTripTime === 'number') {
        roundTripMs = entry.currentRoundTripTime * 1000;
      }
    }
    if (!inbound || typeof inbound.timestamp !== 'number') return null;
    return {
      at: inbound.timestamp,
      bytes: inbound.bytesReceived || 0,
      frames: inbound.framesDecoded || 0,
      freezes: inbound.freezeCount || 0,
      lost: Math.max(0, inbound.packetsLost || 0),
      received: inbound.packetsReceived || 0,
      repairs: (inbound.nackCount || 0) + (inbound.pliCount || 0) + (inbound.firCount || 0),
      dropped: inbound.framesDropped || 0,
      roundTripMs,
    };
  }

  // What happened between two readings.
  function figures(previous, current) {
    const seconds = (current.at - previous.at) / 1000;
    if (!(seconds > 0)) return null;
    const lost = current.lost - previous.lost;
    const packets = lost + current.received - previous.received;
    const troubled = lost > 0 || current.repairs > previous.repairs || current.dropped > previous.dropped ||
      current.received === previous.received;
    return {
      kbps: Math.max(0, (current.bytes - previous.bytes) * 8 / 1000 / seconds),
      fps: Math.max(0, (current.frames - previous.frames) / seconds),
      roundTripMs: current.roundTripMs,
      loss: packets > 0 ? Math.max(0, lost) / packets : 0,
      froze: current.freezes > previous.freezes && troubled,
    };
  }

  function isPoor(f) {
    return f.froze || (f.roundTripMs !== null && f.roundTripMs > POOR_ROUND_TRIP_MS) || f.loss > POOR_LOSS;
  }

  class LinkMonitor {
    constructor() {
      this.previous = null;
      this.poorFor = 0;
      this.goodFor = 0;
      this.poor = false;
      this.figures = null;
    }

    // Takes the entries of a statistics report; answers { figures, poor } (figures null at first).
    update(entries) {
      const current = reading(entries);
      if (!current) return this.state();
      const step = this.previous ? figures(this.previous, current) : null;
      this.previous = current;
      if (!step) return this.state();
      this.figures = step;
      if (isPoor(step)) {
        this.poorFor += 1;
        this.goodFor = 0;
      } else {
        this.goodFor += 1;
        this.poorFor = 0;
      }
      if (!this.poor && this.poorFor >= POOR_SECONDS) this.poor = true;
      if (this.poor && this.goodFor >= GOOD_SECONDS) this.poor = false;
      return this.state();
    }

    state() {
      return { figures: this.figures, poor: this.poor };
    }
  }

  // "1,2 Mbit/s" / "850 kbit/s" in the console's language.
  function formatRate(kbps, language) {
    if (kbps >= 1000) return `${(kbps / 1000).toLocaleString(language, { maximumFractionDigits: 1 })} Mbit/s`;
    return `${Math.round(kbps).toLocaleString(language)} kbit/s`;
  }

  const api = { LinkMonitor, formatRate };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaLinkQuality = api;
})(typeof window === 'object' ? window : globalThis);
