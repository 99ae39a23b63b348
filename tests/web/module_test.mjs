// The page's module in Node, against the Linux build: for the same file and speaker model,
// run() gives the Linux player's exit status, printed bytes and capture (BLIPTUNE_SPEED=max
// BLIPTUNE_AUDIO=none), the error cases included.
//
// Usage: node module_test.mjs PAGE_DIR BLIPTUNE
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { strict as assert } from 'node:assert';
import { checks, linuxRun } from './harness.mjs';
import { eightBitWav, reportLine } from './wav_files.mjs';

const [pageDir, bliptune] = process.argv.slice(2).map((p) => resolve(p));
const { run } = await import(pathToFileURL(join(pageDir, 'bliptune.mjs')));
const work = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'module-'));

const linux = (name, speaker) => linuxRun(bliptune, work, name, speaker);

// The positions the counter printed, after the report line.
function counter(output, report) {
  const text = Buffer.from(output).toString('latin1');
  assert.ok(text.startsWith(report), `starts with the report line: ${JSON.stringify(text.slice(0, 80))}`);
  const rest = text.slice(report.length);
  assert.ok(rest.endsWith('\r'), 'the counter ends with its \\r, no line end after it');
  return rest.slice(0, -1).split('\r').map(Number);
}

const tone = (rate, seconds) => eightBitWav(rate, Math.round(rate * seconds), (i) => 128 + 100 * Math.sin((2 * Math.PI * 440 * i) / rate));
const played = [
  { name: 'tone 8000.wav', bytes: tone(8000, 0.4) },
  { name: 'tone-11025.wav', bytes: tone(11025, 0.3) },
  { name: 'tone_18900.wav', bytes: tone(18900, 0.25) },
  // Its header says 16-bit: played as its bytes are, as on the command line.
  { name: 'sixteen.wav', bytes: (() => { const b = tone(8000, 0.1); b[34] = 16; return b; })() },
];
const refused = [
  { name: 'empty.wav', bytes: new Uint8Array(0) },
  { name: 'short.wav', bytes: tone(8000, 1).slice(0, 27) },
  { name: 'large.wav', bytes: tone(8000, 8.2) },
  { name: 'rate0.wav', bytes: eightBitWav(0, 100, () => 128) },
  { name: 'rate48001.wav', bytes: eightBitWav(48001, 100, () => 128) },
];
assert.equal(refused[2].bytes.length > 65535, true);

const { check, failures } = checks();

for (const file of [...played, ...refused]) {
  writeFileSync(join(work, file.name), file.bytes);
  for (const speaker of ['exact', 'pc']) {
    await check(`${file.name}, ${speaker}`, async () => {
      const expected = linux(file.name, speaker);
      const pieces = [];
      const got = await run(file.bytes, { name: file.name, speaker, onOutput: (p) => pieces.push(p) });
      assert.equal(got.status, expected.status, 'exit status');
      assert.ok(Buffer.from(got.capture).equals(expected.capture), `capture: ${got.capture.length} bytes against ${expected.capture.length}`);
      assert.ok(Buffer.concat(pieces).equals(Buffer.from(got.output)), 'onOutput gave the output');
      if (!played.includes(file)) {
        assert.equal(Buffer.from(got.output).toString('latin1'), expected.output.toString('latin1'));
        return;
      }
      // At max the Linux host's timer signals also deliver interrupts while main prints, so its
      // counter skips a position now and then (the last ones too, on a slow build); the page's
      // runs the machine only while main waits, so it prints every position.
      const report = reportLine(file.name, file.bytes);
      const web = counter(got.output, report);
      const size = file.bytes.length;
      assert.deepEqual(web, Array.from({ length: size - 45 }, (_, i) => 45 + i), 'every position once');
      const host = counter(expected.output, report);
      assert.ok(host.every((p, i) => p >= 45 && p < size && (i === 0 || p > host[i - 1])),
        'the Linux counter rises through the positions');
    });
  }
}

// The edges the page draws are the machine's: after the first sample (whose pulse runs on from
// the low that counter 2's mode 0 starts with), each sample's pulse is low for its count and one
// clock more; the last one the player's restore cuts short.
await check("the speaker's edges", async () => {
  const bytes = eightBitWav(8000, 40, (i) => 4 + ((i * 37) % 252));
  const edges = [];
  const got = await run(bytes, { onEdges: (pairs) => edges.push(...pairs) });
  assert.equal(got.status, 0);
  const widths = [];
  for (let i = 3; i < edges.length; i += 2) {
    if (edges[i - 2] === 0 && edges[i] === 1) {
      widths.push(edges[i - 1] - edges[i - 3]);
    }
  }
  const counts = [...bytes.subarray(44)].map((byte) => (byte >> 2) + 1);
  assert.deepEqual(widths.slice(1), counts.slice(1, -1));
});

// The break key: Stop after the second piece of output. The player puts the machine back, ends its
// counter's line, and the run ends as by SIGINT; the capture ends where playback stopped.
await check('a break', async () => {
  const bytes = tone(8000, 8);
  const controller = new AbortController();
  const whole = await run(bytes, {});
  let pieces = 0;
  const got = await run(bytes, { signal: controller.signal, onOutput: () => ++pieces === 2 && controller.abort() });
  assert.equal(got.status, 130);
  const text = Buffer.from(got.output).toString('latin1');
  assert.ok(text.endsWith('\r\n'), `ends its line: ${JSON.stringify(text.slice(-20))}`);
  assert.ok(got.capture.length > 44 && got.capture.length < whole.capture.length, 'a shorter capture');
  const view = new DataView(got.capture.buffer);
  assert.equal(view.getUint32(40, true), got.capture.length - 44, 'its header counts its samples');
  const again = await run(bytes, {});
  assert.ok(Buffer.from(again.capture).equals(Buffer.from(whole.capture)), 'the next run is whole');
});

rmSync(work, { recursive: true });
if (failures() > 0) {
  console.log(`${failures()} failed`);
  process.exit(1);
}
