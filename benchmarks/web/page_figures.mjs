// The page's figures in headless Chromium (playwright-core from tests/web): the time from
// opening the page to the first sound, the share of a core that Chromium's processes take while
// the page plays an 18,900 Hz file of 65,535 bytes (3.5 s) in real time (its second play in the
// page), the part of it that is the page's own main thread, and the underruns of both plays,
// idle and with every core kept busy; and the share with the page's pictures left undrawn
// (?pictures=off), which is the module's own cost.
//
//   node benchmarks/web/page_figures.mjs PAGE_DIR [RUNS]     (PAGE_DIR: build-web/web)
//
// The sound goes to no device (setSinkId 'none'): a device's own cost is not in the figure.
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { cpus } from 'node:os';
import { join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const require = createRequire(join(here, '../../tests/web/package.json'));
const { chromium } = require('playwright-core');
const { eightBitWav } = await import(join(here, '../../tests/web/wav_files.mjs'));

const pageDir = resolve(process.argv[2] ?? 'build-web/web');
const runs = Number(process.argv[3] ?? 3);
const { servePage } = await import(join(here, '../../tests/web/harness.mjs'));
const { server, origin } = await servePage(pageDir);
const base = `${origin}/?sink=none`;
let address = base;

// A tone with noise, as sound_cost plays.
let seed = 1;
const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5) * 40;
const file = eightBitWav(18900, 65535 - 44, (i) => 128 + 80 * Math.sin((2 * Math.PI * 440 * i) / 18900) + noise());

// CPU seconds of Chromium's processes, all of them below `root`.
function treeCpu(root) {
  const parent = new Map();
  const ticks = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (!name.startsWith('chrom')) continue;
      parent.set(Number(entry), Number(fields[1]));
      ticks.set(Number(entry), Number(fields[11]) + Number(fields[12]));
    } catch {}
  }
  const readParent = (p) => {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      return 0;
    }
  };
  let total = 0;
  for (const [pid, t] of ticks) {
    for (let p = pid; p > 1; p = parent.get(p) ?? readParent(p)) {
      if (p === root) {
        total += t;
        break;
      }
    }
  }
  return total / 100;
}

// Plays the file twice in one page: the first time gives the time from opening the page to the
// first sound (the module compiled on the way); the second, in the steady state, Chromium's share
// of a core and the page's own share of its main thread (CDP's TaskDuration).
async function once(browser, pid) {
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.goto(address);
  await page.waitForSelector('body[data-ready="true"]');
  await page.setInputFiles('#file', { name: 'tone.wav', mimeType: 'audio/wav', buffer: Buffer.from(file) });
  await page.waitForFunction(() => document.getElementById('file-info').textContent.includes('played as it is'));
  const play = async () => {
    await page.click('#play');
    await page.waitForSelector('body[data-state="playing"]');
    await page.waitForSelector('body[data-state="done"]', { timeout: 60000 });
    return page.evaluate(() => ({ ...document.body.dataset }));
  };
  const first = await play();
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const cpuBefore = treeCpu(pid);
  const taskBefore = await task();
  const wallBefore = Date.now();
  const second = await play();
  const wall = (Date.now() - wallBefore) / 1000;
  const cpu = treeCpu(pid) - cpuBefore;
  const mainThread = (await task()) - taskBefore;
  await page.close();
  return { share: cpu / wall, mainShare: mainThread / wall, firstSoundMs: Number(first.firstSoundAt),
    underruns: Number(first.underruns) + Number(second.underruns), status: `${first.status}/${second.status}` };
}

async function series(label) {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox'] });
  const pid = process.pid;
  const results = [];
  for (let i = 0; i < runs; i++) {
    results.push(await once(browser, pid));
  }
  await browser.close();
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`${label}: Chromium's share of a core ${(100 * median(results.map((r) => r.share))).toFixed(1)} % ` +
    `(median of ${runs}), of which the page's main thread ${(100 * median(results.map((r) => r.mainShare))).toFixed(1)} %, page opened to first sound ${median(results.map((r) => r.firstSoundMs)).toFixed(0)} ms, ` +
    `underruns per run ${results.map((r) => r.underruns).join(' ')}, statuses ${results.map((r) => r.status).join(' ')}`);
}

await series('idle');
address = `${base}&pictures=off`;
await series('idle, no pictures drawn');
address = base;
const load = cpus().map(() => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
try {
  await series(`every core busy (${load.length} loops)`);
} finally {
  load.forEach((child) => child.kill());
  server.close();
}
