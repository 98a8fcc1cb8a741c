// The live waveform of the HUD: a carrier under a sin² envelope whose height follows the polled
// microphone level, eased towards each new level and fading out when the polls stop coming.
'use strict';

(function (root) {
  const HISTORY_MS = 600;     // level samples kept for the trailing shape
  const STALL_MS = 240;       // a level older than this no longer holds the waveform up
  const RISE_MS = 35;         // time constant towards a louder level
  const FALL_MS = 100;        // and towards a quieter one
  const TRAIL_MS = 480;       // the left edge shows the level of this long ago
  const POINTS = 120;         // segments of the path: POINTS + 1 points
  const WIDTH = 300;
  const MID = 16;
  const HEIGHT = 14;

  class VoiceWaveform {
    constructor() {
      this.reset();
    }

    reset() {
      this.level = 0;
      this.target = 0;
      this.phase = 0;
      this.lastTime = null;
      this.lastInput = null;
      this.history = [];
    }

    setLevel(level, now) {
      this.target = Number.isFinite(level) ? Math.min(1, Math.max(0, level)) : 0;
      this.lastInput = now;
      this.history.push({ time: now, level: this.target });
      while (this.history.length > 2 && this.history[1].time < now - HISTORY_MS) this.history.shift();
    }

    advance(now, reduced) {
      const dt = this.lastTime === null ? 0 : Math.max(0, now - this.lastTime);
      this.lastTime = now;
      // A stalled poll must not freeze a loud waveform.
      const fresh = this.lastInput !== null && now - this.lastInput <= STALL_MS;
      const target = fresh ? this.target : 0;
      const tau = target > this.level ? RISE_MS : FALL_MS;
      this.level += (target - this.level) * (1 - Math.exp(-dt / tau));
      if (this.level < 0.001) this.level = 0;
      if (!reduced) this.phase = (this.phase + dt * 0.006) % (2 * Math.PI);
      return this.path(reduced);
    }

    path(reduced) {
      const phi = reduced ? 0 : this.phase;
      const end = this.lastTime === null ? 0 : this.lastTime;
      const parts = [];
      for (let i = 0; i <= POINTS; i++) {
        const x = i / POINTS;
        const envelope = Math.sin(Math.PI * x) ** 2;
        const carrier = Math.sin(16 * Math.PI * x - phi);
        const recent = this.levelAt(end - (1 - x) * TRAIL_MS);
        const amplitude = HEIGHT * Math.min(this.level, recent);
        const y = MID - amplitude * envelope * carrier;
        parts.push((i === 0 ? 'M' : 'L') + (x * WIDTH).toFixed(2) + ',' + y.toFixed(2));
      }
      return parts.join(' ');
    }

    levelAt(time) {
      const h = this.history;
      if (h.length === 0) return 0;
      for (let i = 0; i < h.length; i++) {
        if (h[i].time >= time) {
          const prev = i > 0 ? h[i - 1] : h[i];
          const span = h[i].time - prev.time;
          if (span <= 0) return prev.level;
          const f = Math.min(1, Math.max(0, (time - prev.time) / span));
          return prev.level + (h[i].level - prev.level) * f;
        }
      }
      return h[h.length - 1].level;
    }
  }

  root.VoiceWaveform = VoiceWaveform;
  if (typeof module === 'object' && module.exports) module.exports = { VoiceWaveform };
})(typeof window === 'object' ? window : globalThis);
