// The page in headless Chromium (Debian's, driven by playwright-core), served from its folder
// on 127.0.0.1 and playing in real time to no device (setSinkId 'none'): it loads without a
// console error, a chosen file plays with its counter moving and no underrun, the capture it
// offers is the Linux build's, Stop ends playback of a dropped file and the page plays again,
// and a 16-bit stereo file is converted into one the Linux player plays. A screenshot taken
// while it plays is left in the build tree (tests/web/web-page-playing.png).
//
// Usage: node page_test.mjs PAGE_DIR BLIPTUNE CHROMIUM SCREENSHOT_DIR
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { strict as assert } from 'node:assert';
import { chromium } from 'playwright-core';
import { checks, linuxRun, servePage } from './harness.mjs';
import { eightBitWav, reportLine } from './wav_files.mjs';

const [pageDir, bliptune, chromiumPath, screenshotDir] = process.argv.slice(2).map((p) => resolve(p));
const work = mkdtempSync(join(process.env.TMPDIR ?? tmpdir(), 'page-'));

const { server, origin } = await servePage(pageDir);
const address = `${origin}/?sink=none`;

function linux(path, speaker) {
  const result = linuxRun(bliptune, work, path, speaker);
  return { ...result, output: result.output.toString('latin1') };
}

const tone = (rate, seconds) =>
  eightBitWav(rate, Math.round(rate * seconds), (i) => 128 + 90 * Math.sin((2 * Math.PI * 440 * i) / rate));

// 16-bit stereo at 44,100 Hz, a chord: what the player cannot take as it is.
function sixteenBitStereo(seconds) {
  const frames = Math.round(44100 * seconds);
  const file = Buffer.alloc(44 + 4 * frames);
  file.write('RIFF', 0);
  file.writeUInt32LE(36 + 4 * frames, 4);
  file.write('WAVEfmt ', 8);
  file.writeUInt32LE(16, 16);
  file.writeUInt16LE(1, 20);
  file.writeUInt16LE(2, 22);
  file.writeUInt32LE(44100, 24);
  file.writeUInt32LE(44100 * 4, 28);
  file.writeUInt16LE(4, 32);
  file.writeUInt16LE(16, 34);
  file.write('data', 36);
  file.writeUInt32LE(4 * frames, 40);
  for (let i = 0; i < frames; i++) {
    file.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 330 * i) / 44100)), 44 + 4 * i);
    file.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * 495 * i) / 44100)), 46 + 4 * i);
  }
  return file;
}

const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox'],
});
const { check, failures } = checks();

try {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1000, height: 1400 } });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('console', (message) => message.type() === 'error' && consoleErrors.push(message.text()));
  page.on('pageerror', (error) => consoleErrors.push(String(error)));

  const choose = (name, buffer) => page.setInputFiles('#file', { name, mimeType: 'audio/wav', buffer: Buffer.from(buffer) });
  const played = async () => {
    await page.waitForSelector('body[data-state="done"]', { timeout: 60000 });
    return page.evaluate(() => ({ ...document.body.dataset, output: document.getElementById('output').textContent }));
  };
  const download = async (selector, name) => {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
    const path = join(work, name);
    await file.saveAs(path);
    return path;
  };

  await check('the page loads', async () => {
    await page.goto(address);
    await page.waitForSelector('body[data-ready="true"]');
    assert.equal(await page.isVisible('#no-sound'), false, 'it says it can play sound');
  });

  const name = 'tone 11025.wav';
  const file = tone(11025, 2);
  await check('a chosen file plays in real time, its counter moving, with no underrun', async () => {
    await choose(name, file);
    await page.waitForFunction(() => document.getElementById('file-info').textContent.includes('played as it is'));
    await page.check('input[name="speaker"][value="pc"]');
    await page.click('#play');
    await page.waitForSelector('body[data-state="playing"]');
    const counter = () => page.evaluate(() => /(\d+)$/.exec(document.getElementById('output').textContent)?.[1]);
    await page.waitForFunction(() => /\n\d+$/.test(document.getElementById('output').textContent));
    const first = Number(await counter());
    await page.waitForTimeout(500);
    const later = Number(await counter());
    assert.ok(later > first, `the counter moves: ${first}, then ${later}`);
    await page.screenshot({ path: join(screenshotDir, 'web-page-playing.png'), fullPage: true });
    const result = await played();
    assert.equal(result.status, '0');
    assert.equal(result.underruns, '0', 'no audio block ran dry');
    assert.ok(result.output.startsWith(reportLine(name, file).trimEnd()), result.output.slice(0, 60));
    assert.ok(result.output.endsWith(String(file.length - 1)), 'the counter ends at the last position');
  });

  await check("the capture offered is the Linux build's", async () => {
    const path = await download('#capture-download', 'page-capture.wav');
    writeFileSync(join(work, name), file);
    const expected = linux(name, 'pc');
    assert.ok(readFileSync(path).equals(expected.capture), 'the same bytes');
  });

  await check('Stop ends playback, and the page plays again', async () => {
    // Dropped on the page this time, as a file from the desktop.
    const bytes = [...tone(8000, 6)];
    const dropped = await page.evaluateHandle((bytes) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(bytes)], 'long.wav', { type: 'audio/wav' }));
      return transfer;
    }, bytes);
    await page.dispatchEvent('#drop', 'drop', { dataTransfer: dropped });
    await page.waitForFunction(() => document.getElementById('file-info').textContent.startsWith('long.wav'));
    await page.click('#play');
    await page.waitForFunction(() => /\n\d+$/.test(document.getElementById('output').textContent));
    await page.click('#stop');
    const stopped = await played();
    assert.equal(stopped.status, '130', 'ended as by the break key');
    assert.match(stopped.output, /\n\d+\n$/, 'the counter line ended: ' + JSON.stringify(stopped.output.slice(-60)));
    await choose(name, file);
    await page.waitForFunction(() => document.getElementById('file-info').textContent.startsWith('tone'));
    await page.click('#play');
    await page.waitForSelector('body[data-state="playing"]');
    const again = await played();
    assert.equal(again.status, '0');
  });

  await check('a 16-bit stereo file is converted into one the Linux player plays', async () => {
    await choose('chord.wav', sixteenBitStereo(1.5));
    await page.waitForSelector('#convert:not([hidden])');
    await page.selectOption('#rate', '8000');
    await page.click('#convert-button');
    await page.waitForSelector('#converted-download:not([hidden])');
    const path = await download('#converted-download', 'chord-8000.wav');
    const converted = readFileSync(path);
    const result = linux(path, 'exact');
    assert.equal(result.status, 0, result.output.slice(0, 100));
    assert.ok(result.output.startsWith(`Playing ${path} (${converted.length} bytes, 8000 hz)\n`), result.output.slice(0, 100));
    assert.equal(converted.length, 44 + 12000, 'mono, 8-bit, 1.5 s at 8,000 Hz');
  });

  await check('no console error', async () => {
    assert.deepEqual(consoleErrors, []);
  });
} finally {
  await browser.close();
  server.close();
  rmSync(work, { recursive: true });
}
if (failures() > 0) {
  console.log(`${failures()} failed`);
  process.exit(1);
}
