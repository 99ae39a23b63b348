// The page: a file chosen or dropped, played through run() of bliptune.mjs (the player on the
// emulated PC, the same as the command line's), with what the player prints, the speaker's
// pulses, a spectrogram and the capture to download. Nothing else plays.
import { monoWav, prepare, run } from './bliptune.mjs';

const $ = (id) => document.getElementById(id);
const largest = 65535;
const headerBytes = 44;
// The README's table: a silent file's carrier at each rate, in dBFS.
const carriers = {
  8000: { exact: -11.5, pc: -21.9 },
  11025: { exact: -9.4, pc: -26.8 },
  16000: { exact: -7.8, pc: -37.2 },
  18900: { exact: -7.7, pc: -45.8 },
};
const params = new URLSearchParams(location.search);
const sink = params.get('sink'); // 'none': play to no device (the tests)
const pictures = params.get('pictures') !== 'off'; // off: no drawing while it plays (a figure)

let current = null; // { name, bytes }: what Play plays
let decoded = null; // the chosen file as the browser decodes it, when the player does not take it
let controller = null;
let soundProblem = null; // why this browser cannot play sound, or null

function setState(state, text) {
  document.body.dataset.state = state;
  $('state').textContent = text;
}

function warn(text) {
  $('no-sound').hidden = false;
  $('no-sound').textContent = text;
}

if (typeof AudioContext === 'undefined' || typeof AudioWorkletNode === 'undefined') {
  soundProblem = 'This browser cannot play sound here (it has no AudioWorklet' +
    (window.isSecureContext ? '' : ': the page must come from https:// or from 127.0.0.1') +
    '). Play still runs the player and makes the capture, as fast as it goes.';
  warn(soundProblem);
}

// What the player would take as it is: the canonical 44-byte header, 8-bit mono PCM, and no
// more than its buffer holds. Any other file it plays too, as its bytes are (the command line's
// way); those the browser can decode are offered converted.
function playerTakes(bytes) {
  if (bytes.length < headerBytes || bytes.length > largest) {
    return false;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  const text = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  return text(0) === 'RIFF' && text(8) === 'WAVE' && text(12) === 'fmt ' && view.getUint32(16, true) === 16 &&
    view.getUint16(20, true) === 1 && view.getUint16(22, true) === 1 && view.getUint16(34, true) === 8 &&
    text(36) === 'data';
}

function describe(bytes) {
  if (bytes.length >= 28) {
    const rate = new DataView(bytes.buffer, bytes.byteOffset).getUint32(24, true);
    return `${bytes.length.toLocaleString('en')} bytes, ${rate.toLocaleString('en')} Hz in its header`;
  }
  return `${bytes.length} bytes`;
}

async function choose(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  current = { name: file.name, bytes };
  decoded = null;
  $('convert').hidden = true;
  $('converted-download').hidden = true;
  $('play').disabled = false;
  terminal.position = 0;
  terminal.dirty = true; // the pulses of the file's first samples
  edges.clocks = [];
  edges.levels = [];
  if (playerTakes(bytes)) {
    $('file-info').textContent = `${file.name}: ${describe(bytes)}, 8-bit mono: played as it is.`;
    return;
  }
  try {
    const context = new OfflineAudioContext(1, 1, 48000);
    decoded = await context.decodeAudioData(bytes.slice().buffer);
  } catch {
    decoded = null;
  }
  if (decoded === null) {
    $('file-info').textContent = `${file.name}: ${describe(bytes)}. The browser cannot decode it; ` +
      'Play gives it to the player as it is, as the command line would.';
    return;
  }
  $('file-info').textContent = `${file.name}: ${decoded.numberOfChannels} channel(s), ` +
    `${decoded.sampleRate.toLocaleString('en')} Hz, ${decoded.duration.toFixed(1)} s. The player ` +
    'takes it only as its bytes are (Play), which will not sound right; convert it first.';
  $('convert').hidden = false;
  showRate();
}

function showRate() {
  const rate = Number($('rate').value);
  const longest = (largest - headerBytes) / rate;
  const length = decoded ? Math.min(decoded.duration, longest) : longest;
  const carrier = carriers[rate];
  $('rate-info').textContent = `keeps ${length.toFixed(1)} s (at most ${longest.toFixed(1)} s); ` +
    `carrier ${carrier.exact} dBFS exact, ${carrier.pc} dBFS pc`;
}

// Mono, the rate chosen, unsigned 8-bit, trimmed to fit 65,535 bytes: the README's sox line.
async function convert() {
  const rate = Number($('rate').value);
  const samples = Math.min(Math.ceil(decoded.duration * rate), largest - headerBytes);
  const context = new OfflineAudioContext(1, samples, rate);
  const source = context.createBufferSource();
  source.buffer = decoded;
  source.connect(context.destination);
  source.start();
  const mono = (await context.startRendering()).getChannelData(0);
  const { file } = monoWav(rate, 8, samples);
  for (let i = 0; i < samples; i++) {
    file[headerBytes + i] = Math.max(0, Math.min(255, Math.round(mono[i] * 128 + 128)));
  }
  const name = current.name.replace(/\.[^.]*$/, '') + `-${rate}.wav`;
  current = { name, bytes: file };
  offer($('converted-download'), file, name);
  $('file-info').textContent = `${name}: ${describe(file)}, 8-bit mono, ${(samples / rate).toFixed(1)} s: ` +
    'ready to play, and to download for BLIPTUNE.EXE on a real PC.';
}

function offer(link, bytes, name) {
  if (link.href) {
    URL.revokeObjectURL(link.href);
  }
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
  link.download = name;
  link.hidden = false;
}

// The output as a terminal shows it: \r goes back to the line's start, \n to a new line.
const terminal = { lines: [''], column: 0, dirty: false, position: 0 };
function print(piece) {
  for (const byte of piece) {
    const c = String.fromCharCode(byte);
    const last = terminal.lines.length - 1;
    if (c === '\n') {
      terminal.lines.push('');
      terminal.column = 0;
    } else if (c === '\r') {
      terminal.column = 0;
    } else {
      const line = terminal.lines[last];
      terminal.lines[last] = line.slice(0, terminal.column) + c + line.slice(terminal.column + 1);
      terminal.column++;
    }
  }
  const counter = /^(\d+)/.exec(terminal.lines.at(-1));
  if (counter) {
    terminal.position = Number(counter[1]);
  }
  terminal.dirty = true;
}

// The speaker input's last edges, as the machine made them (run()'s onEdges): clock and level.
const edges = { clocks: [], levels: [] };
const edgesKept = 256;
function addEdges(pairs) {
  for (let i = 0; i < pairs.length; i += 2) {
    edges.clocks.push(pairs[i]);
    edges.levels.push(pairs[i + 1]);
  }
  if (edges.clocks.length > 2 * edgesKept) {
    edges.clocks.splice(0, edges.clocks.length - edgesKept);
    edges.levels.splice(0, edges.levels.length - edgesKept);
  }
  terminal.dirty = true;
}

// The pulses around the playing position: while and after a run, the machine's own edges over
// the last 16 sample periods; before, what the handler's counts will make of the file's first
// samples (each period starts low for count + 1 timer clocks, count = byte / 4, then high).
// Below each pulse, its count.
function drawPulses() {
  const canvas = $('pulses');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!current || current.bytes.length <= headerBytes + 1) {
    return;
  }
  const bytes = current.bytes;
  const rate = new DataView(bytes.buffer, bytes.byteOffset).getUint32(24, true) || 1;
  const period = Math.floor(1193180 / rate);
  const shown = 16;
  const top = 30;
  const bottom = canvas.height - 30;
  const y = (level) => (level ? top : bottom);
  g.strokeStyle = '#7fd3ff';
  g.fillStyle = '#ccc';
  g.font = '14px monospace';
  g.lineWidth = 2;
  g.beginPath();
  if (edges.clocks.length >= 2) {
    const end = edges.clocks.at(-1) + period / 2;
    const start = end - shown * period;
    const x = (clock) => ((clock - start) / (end - start)) * canvas.width;
    let i = edges.clocks.findIndex((clock) => clock > start);
    let level = i > 0 ? edges.levels[i - 1] : 0;
    g.moveTo(0, y(level));
    for (; i >= 0 && i < edges.clocks.length; i++) {
      const at = x(edges.clocks[i]);
      g.lineTo(at, y(level));
      g.lineTo(at, y(edges.levels[i]));
      if (level === 1 && edges.levels[i] === 0 && i + 1 < edges.clocks.length) {
        g.fillText(String(edges.clocks[i + 1] - edges.clocks[i] - 1), at + 2, canvas.height - 8);
      }
      level = edges.levels[i];
    }
    g.lineTo(canvas.width, y(level));
    g.stroke();
    g.fillText(`the speaker input, clocks ${Math.round(start)} to ${Math.round(end)} of the emulated PC ` +
      `(${period} a sample; counts below)`, 6, 18);
    return;
  }
  const first = Math.max(headerBytes, Math.min(terminal.position - shown / 2, bytes.length - shown));
  const width = canvas.width / shown;
  for (let i = 0; i < shown && first + i < bytes.length; i++) {
    const count = bytes[first + i] >> 2;
    const x = i * width;
    const low = x + (width * Math.min(period, count + 1)) / period;
    g.moveTo(x, top);
    g.lineTo(x, bottom);
    g.lineTo(low, bottom);
    g.lineTo(low, top);
    g.lineTo(x + width, top);
    g.fillText(String(count), x + 4, canvas.height - 8);
  }
  g.stroke();
  g.fillText(`samples ${first} to ${first + shown - 1} as they will play, ${period} clocks each (counts below)`, 6, 18);
}

// The spectrogram, scrolling left.
const spectrum = { recent: new Float32Array(1024), fresh: 0 };
function fftMagnitudes(input) {
  const n = input.length;
  const re = Float32Array.from(input, (v, i) => v * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / n)));
  const im = new Float32Array(n);
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const angle = (-2 * Math.PI) / len;
    for (let i = 0; i < n; i += len) {
      for (let k = 0; k < len / 2; k++) {
        const wr = Math.cos(angle * k);
        const wi = Math.sin(angle * k);
        const a = i + k;
        const b = a + len / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
  return Array.from({ length: n / 2 }, (_, i) => Math.hypot(re[i], im[i]) / (n / 4));
}

// One column for every 1,024 samples (21 ms), the last 1,024 samples' spectrum, 3 pixels wide:
// the canvas holds 6.8 s. The columns of one piece are drawn together, as pixels, from a
// palette made once: dark blue for -100 dB and below, through green to red at 0 dB.
const palette = Array.from({ length: 256 }, (_, i) => {
  const level = i / 255;
  const h = (240 - 240 * level) / 360;
  const l = 0.1 + 0.5 * level;
  const q = l < 0.5 ? l * 1.9 : l + 0.9 - l * 0.9;
  const p = 2 * l - q;
  const channel = (t) => {
    t = (t + 1) % 1;
    const v = t < 1 / 6 ? p + (q - p) * 6 * t : t < 1 / 2 ? q : t < 2 / 3 ? p + (q - p) * (2 / 3 - t) * 6 : p;
    return Math.round(255 * v);
  };
  return [channel(h + 1 / 3), channel(h), channel(h - 1 / 3)];
});

function addSamples(chunk) {
  const recent = spectrum.recent;
  const columns = [];
  for (let at = 0; at < chunk.length; ) {
    const take = Math.min(chunk.length - at, recent.length - spectrum.fresh);
    recent.copyWithin(0, take);
    recent.set(Float32Array.from(chunk.subarray(at, at + take), (v) => v / 32768), recent.length - take);
    at += take;
    spectrum.fresh += take;
    if (spectrum.fresh === recent.length) {
      spectrum.fresh = 0;
      columns.push(fftMagnitudes(recent));
    }
  }
  if (columns.length === 0) {
    return;
  }
  const canvas = $('spectrogram');
  const g = canvas.getContext('2d');
  const step = 3;
  const rows = canvas.height;
  g.drawImage(canvas, -step * columns.length, 0);
  const image = g.createImageData(step * columns.length, rows);
  columns.forEach((magnitudes, c) => {
    for (let y = 0; y < rows; y++) {
      const bin = Math.floor(((rows - 1 - y) / rows) * magnitudes.length);
      const db = 20 * Math.log10(magnitudes[bin] + 1e-9);
      const [r, gr, b] = palette[Math.max(0, Math.min(255, Math.round(((db + 100) / 100) * 255)))];
      for (let x = 0; x < step; x++) {
        const at = 4 * (y * image.width + c * step + x);
        image.data[at] = r;
        image.data[at + 1] = gr;
        image.data[at + 2] = b;
        image.data[at + 3] = 255;
      }
    }
  });
  g.putImageData(image, canvas.width - image.width, 0);
}

// The output as the player has printed it so far: drawn once a frame while it plays, and at
// once when a run ends, so that the page never says "done" beside an output it has not shown.
function showTerminal() {
  if (terminal.dirty) {
    terminal.dirty = false;
    $('output').textContent = terminal.lines.join('\n');
    if (pictures) {
      drawPulses();
    }
  }
}

function refresh() {
  showTerminal();
  requestAnimationFrame(refresh);
}
requestAnimationFrame(refresh);

// The browser may hold sound back until a click: the context is made in Play's click, and a
// context that still does not run is said plainly.
async function audioContextForPlay() {
  if (soundProblem) {
    return null;
  }
  const context = new AudioContext({ sampleRate: 48000 });
  const running = await Promise.race([
    context.resume().then(() => true),
    new Promise((resolve) => setTimeout(() => resolve(false), 2000)),
  ]);
  if (!running || context.state !== 'running') {
    context.close();
    warn('The browser holds the sound back until you click in the page: click Play again.');
    return undefined;
  }
  $('no-sound').hidden = true;
  return context;
}

async function play() {
  $('play').disabled = true;
  const context = await audioContextForPlay();
  if (context === undefined) {
    $('play').disabled = false;
    return;
  }
  controller = new AbortController();
  $('stop').disabled = false;
  $('capture-download').hidden = true;
  terminal.lines = [''];
  terminal.column = 0;
  terminal.position = 0;
  terminal.dirty = true;
  edges.clocks = [];
  edges.levels = [];
  delete document.body.dataset.status;
  setState('playing', `Playing ${current.name}${context ? '' : ' (no sound: as fast as it goes)'}`);
  const speaker = document.querySelector('input[name="speaker"]:checked').value;
  try {
    const result = await run(current.bytes, {
      name: current.name,
      speaker,
      realTime: context !== null,
      audioContext: context,
      sink,
      signal: controller.signal,
      onOutput: print,
      onSamples: pictures ? addSamples : null,
      onEdges: pictures ? addEdges : null,
    });
    showTerminal();
    document.body.dataset.status = String(result.status);
    if (result.underruns !== undefined) {
      document.body.dataset.underruns = String(result.underruns);
      document.body.dataset.firstSoundAt = String(result.firstSoundAt);
    }
    const stopped = controller.signal.aborted ? 'stopped; ' : '';
    setState('done', `${stopped}exit status ${result.status}` +
      (result.underruns ? `, ${result.underruns} audio blocks ran dry` : '') +
      (result.notes ? `. ${result.notes.trim()}` : ''));
    const name = current.name.replace(/\.[^.]*$/, '') + `-capture-${speaker}.wav`;
    offer($('capture-download'), result.capture, name);
  } catch (error) {
    setState('failed', `The page could not play: ${error.message}`);
  } finally {
    context?.close();
    controller = null;
    $('stop').disabled = true;
    $('play').disabled = false;
  }
}

$('file').addEventListener('change', () => {
  if ($('file').files.length > 0) {
    choose($('file').files[0]);
  }
});
const drop = $('drop');
drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  if (event.dataTransfer.files.length > 0) {
    choose(event.dataTransfer.files[0]);
  }
});
$('rate').addEventListener('change', showRate);
$('convert-button').addEventListener('click', convert);
$('play').addEventListener('click', play);
$('stop').addEventListener('click', () => controller?.abort());
prepare().then(
  () => (document.body.dataset.ready = 'true'),
  (error) => {
    warn(`The player could not be loaded: ${error.message}`);
    document.body.dataset.ready = 'failed';
  },
);
