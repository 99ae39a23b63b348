// bliptune in a web page or in Node: the player of PROGRAM/bliptune.cpp on the emulated PC,
// built to WebAssembly (bliptune-core.mjs, .wasm).
//
//   run(bytes, {name, speaker, realTime, onOutput, signal}) -> Promise<{status, output, capture}>
//
// bytes     the file, a Uint8Array: what the player would read from the file on the command line
// name      what the player prints as the file's name (default "input.wav")
// speaker   'exact' (default) or 'pc', as BLIPTUNE_SPEAKER
// realTime  false (default): as fast as it goes, as BLIPTUNE_SPEED=max BLIPTUNE_AUDIO=none;
//           true: through the browser's audio output, paced by it (not in Node)
// onOutput  called with each piece (a Uint8Array) the player prints, as it prints it
// signal    an AbortSignal: the break key (the player puts the machine back, status 130)
//
// status    the exit status, as the Linux build's
// output    the bytes the player printed (its standard output)
// capture   the 16-bit 48 kHz mono WAV file that BLIPTUNE_CAPTURE would hold after the same run
//
// Also in the result: notes (what the emulated PC says on standard error), and for a run in real
// time underruns (audio blocks that found too few samples), firstSoundMs (from the call to the
// first samples played) and firstSoundAt (that moment, as performance.now() gives it).
//
// More options: onSamples, called with each piece of the sound (an Int16Array at 48 kHz) as it
// is rendered; onEdges, with the speaker input's edges as the machine makes them (a
// Float64Array of pairs: the PIT clock, 1,193,180 a second, and the level from there on, 1 or
// 0); for real time only, audioContext (one the page made in its click, so that the browser
// lets it play), sink ('none' plays to no device) and leadMs (how far the sound may run ahead of
// what has been played, 300 by default).

import createBliptuneCore from './bliptune-core.mjs';

let compiled = null;

function compileCore() {
  if (compiled === null) {
    const url = new URL('bliptune-core.wasm', import.meta.url);
    compiled = (async () => {
      let bytes;
      if (url.protocol === 'file:') {
        const { readFile } = await import('node:fs/promises');
        bytes = await readFile(url);
      } else {
        const response = await fetch(url);
        if (!response.ok) {
          throw new Error(`${url}: ${response.status} ${response.statusText}`);
        }
        bytes = await response.arrayBuffer();
      }
      return WebAssembly.compile(bytes);
    })();
    compiled.catch(() => {
      compiled = null;
    });
  }
  return compiled;
}

// Fetches and compiles the module ahead of the first run (a page calls it as it opens, so that
// Play starts at once); run() does it too where nobody did.
export function prepare() {
  return compileCore().then(() => undefined);
}

// Bytes as they come, one at a time from the runtime's stream device.
class Bytes {
  constructor() {
    this.data = new Uint8Array(4096);
    this.length = 0;
    this.taken = 0;
  }
  push(byte) {
    if (byte === null || byte === undefined) {
      return;
    }
    if (this.length === this.data.length) {
      const larger = new Uint8Array(this.data.length * 2);
      larger.set(this.data);
      this.data = larger;
    }
    this.data[this.length++] = byte;
  }
  // What came since the last call.
  take() {
    const piece = this.data.slice(this.taken, this.length);
    this.taken = this.length;
    return piece;
  }
  all() {
    return this.data.slice(0, this.length);
  }
}

export const captureRate = 48000;

// A mono PCM WAV file of `count` samples of `bits` (8 or 16) at `rate`: the canonical 44-byte
// header written, the samples' bytes (from 44 on) left to the caller.
export function monoWav(rate, bits, count) {
  const bytesPerSample = bits / 8;
  const file = new Uint8Array(44 + bytesPerSample * count);
  const view = new DataView(file.buffer);
  const text = (at, s) => [...s].forEach((c, i) => (file[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + bytesPerSample * count, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, bytesPerSample * rate, true);
  view.setUint16(32, bytesPerSample, true);
  view.setUint16(34, bits, true);
  text(36, 'data');
  view.setUint32(40, bytesPerSample * count, true);
  return { file, view };
}

// The capture as the Linux build writes it: a 44-byte header (PCM, mono, 48 kHz, 16-bit) and
// the samples, little-endian.
export function wavFile(chunks) {
  const count = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const { file, view } = monoWav(captureRate, 16, count);
  let at = 44;
  for (const chunk of chunks) {
    for (let i = 0; i < chunk.length; i++, at += 2) {
      view.setInt16(at, chunk[i], true);
    }
  }
  return file;
}

const nextTask = () =>
  new Promise((resolve) => (typeof setImmediate === 'function' ? setImmediate(resolve) : setTimeout(resolve, 0)));

// The browser's audio output for a run in real time, through the worklet of speaker-worklet.js.
class AudioOutput {
  static async open({ audioContext, sink }) {
    if (typeof AudioContext === 'undefined' && !audioContext) {
      throw new Error('this browser has no Web Audio: bliptune cannot play in real time here');
    }
    const context = audioContext ?? new AudioContext({ sampleRate: captureRate });
    if (!context.audioWorklet) {
      throw new Error('this browser has no AudioWorklet: bliptune cannot play in real time here');
    }
    if (context.sampleRate !== captureRate) {
      throw new Error(`the audio output runs at ${context.sampleRate} Hz, not ${captureRate} Hz`);
    }
    if (sink === 'none' && context.setSinkId) {
      await context.setSinkId({ type: 'none' });
    }
    await context.audioWorklet.addModule(new URL('speaker-worklet.js', import.meta.url));
    const node = new AudioWorkletNode(context, 'bliptune-speaker', {
      numberOfInputs: 0,
      outputChannelCount: [1],
    });
    node.connect(context.destination);
    return new AudioOutput(context, node, !audioContext);
  }

  constructor(context, node, owned) {
    this.context = context;
    this.node = node;
    this.owned = owned;
    this.sent = 0;
    this.played = 0;
    this.underruns = 0;
    this.firstSoundAt = null;
    this.waiters = [];
    this.done = false;
    node.port.onmessage = (event) => {
      const { played, underruns, done } = event.data;
      if (played > 0 && this.firstSoundAt === null) {
        this.firstSoundAt = performance.now();
      }
      this.played = played;
      this.underruns = underruns;
      this.done = done;
      const waiters = this.waiters;
      this.waiters = [];
      waiters.forEach((wake) => wake());
    };
  }

  // Whether the browser lets it play now (it may wait for a click).
  async resume() {
    if (this.context.state !== 'running') {
      await this.context.resume();
    }
  }

  send(samples) {
    if (samples.length === 0) {
      return;
    }
    const floats = new Float32Array(samples.length);
    for (let i = 0; i < samples.length; i++) {
      floats[i] = samples[i] / 32768;
    }
    this.node.port.postMessage(floats, [floats.buffer]);
    this.sent += samples.length;
  }

  // Until the worklet says how far it has played next, or until `ms` have passed.
  news(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      this.waiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  end() {
    this.node.port.postMessage('end');
  }

  close() {
    this.node.port.onmessage = null;
    this.node.disconnect();
    if (this.owned) {
      this.context.close();
    }
  }
}

export async function run(bytes, options = {}) {
  const {
    name = 'input.wav',
    speaker = 'exact',
    realTime = false,
    onOutput = null,
    onSamples = null,
    onEdges = null,
    signal = null,
    audioContext = null,
    sink = null,
    leadMs = 300,
  } = options;
  if (!(bytes instanceof Uint8Array)) {
    throw new TypeError('run: bytes must be a Uint8Array');
  }
  if (speaker !== 'exact' && speaker !== 'pc') {
    throw new RangeError(`run: speaker must be 'exact' or 'pc', not ${speaker}`);
  }
  const started = performance.now();
  const output = new Bytes();
  const notes = new Bytes();
  const chunks = [];
  if (signal?.aborted) {
    // A break before the player runs ends it before its first step, as on the Linux host.
    return { status: 130, output: output.all(), capture: wavFile(chunks), notes: '' };
  }
  const module = await compileCore();
  const audio = realTime ? await AudioOutput.open({ audioContext, sink }) : null;
  const lead = (leadMs * captureRate) / 1000;
  const handOn = () => {
    const piece = output.take();
    if (piece.length > 0 && onOutput) {
      onOutput(piece);
    }
  };

  try {
    if (audio) {
      await audio.resume();
    }
    const core = await createBliptuneCore({
      noInitialRun: true,
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(module, imports).then((instance) => receive(instance));
        return {};
      },
      stdout: (byte) => output.push(byte),
      stderr: (byte) => notes.push(byte),
      // The machine's turn given to the page (hardware/emulated/web/main.cpp): 1 for a break.
      async bliptuneTurn(samples, edges, last) {
        if (edges.length > 0 && onEdges) {
          onEdges(edges.slice());
        }
        if (samples.length > 0) {
          const copy = samples.slice();
          chunks.push(copy);
          audio?.send(copy);
          onSamples?.(copy);
        }
        handOn();
        if (last) {
          return 0;
        }
        if (audio) {
          while (!signal?.aborted && audio.sent - audio.played > lead) {
            await audio.news(50);
          }
        } else {
          await nextTask();
        }
        return signal?.aborted ? 1 : 0;
      },
    });
    core.FS.mkdir('/bliptune');
    core.FS.writeFile('/bliptune/input', bytes);
    const status = await core.ccall(
      'bliptune_run',
      'number',
      ['string', 'number', 'number'],
      [name, speaker === 'pc' ? 1 : 0, realTime ? 1 : 0],
      { async: true },
    );
    handOn();
    const result = {
      status,
      output: output.all(),
      capture: wavFile(chunks),
      notes: new TextDecoder().decode(notes.all()),
    };
    if (audio) {
      // The sound plays out, unless a break silences it at once.
      audio.end();
      while (!signal?.aborted && !audio.done) {
        await audio.news(100);
      }
      result.underruns = audio.underruns;
      result.firstSoundAt = audio.firstSoundAt;
      result.firstSoundMs = audio.firstSoundAt === null ? null : audio.firstSoundAt - started;
    }
    return result;
  } finally {
    audio?.close();
  }
}
