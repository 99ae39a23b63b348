// The audio output's side of a run in real time: plays the samples the module sends (48 kHz
// mono, as the capture holds them) and tells how far it has played. It starts once it holds a
// short lead, or the end, so that the first blocks never run dry; a block that finds too few
// samples afterwards, before the end, is an underrun, and is counted.
const startLead = 4800; // 100 ms

class BliptuneSpeaker extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];
    this.offset = 0; // into chunks[0]
    this.held = 0; // samples queued
    this.played = 0;
    this.started = false;
    this.ended = false;
    this.underruns = 0;
    this.blocks = 0;
    this.done = false;
    this.port.onmessage = (event) => {
      if (event.data === 'end') {
        this.ended = true;
      } else {
        this.chunks.push(event.data);
        this.held += event.data.length;
      }
    };
  }

  process(inputs, outputs) {
    const out = outputs[0][0];
    if (!this.started && (this.held >= startLead || this.ended)) {
      this.started = true;
    }
    let filled = 0;
    if (this.started) {
      while (filled < out.length && this.chunks.length > 0) {
        const chunk = this.chunks[0];
        const n = Math.min(out.length - filled, chunk.length - this.offset);
        out.set(chunk.subarray(this.offset, this.offset + n), filled);
        filled += n;
        this.offset += n;
        if (this.offset === chunk.length) {
          this.chunks.shift();
          this.offset = 0;
        }
      }
      this.held -= filled;
      this.played += filled;
      if (filled < out.length && !this.ended) {
        this.underruns++;
      }
    }
    out.fill(0, filled);
    this.blocks++;
    const finished = this.ended && this.held === 0;
    if (this.blocks % 4 === 0 || (finished && !this.done)) {
      this.port.postMessage({ played: this.played, underruns: this.underruns, done: finished });
      this.done = finished;
    }
    return true;
  }
}

registerProcessor('bliptune-speaker', BliptuneSpeaker);
