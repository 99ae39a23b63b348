// Small files for the page's tests: the player's own kind (the 44-byte header, 8-bit mono) and
// the line it prints when it plays one.

// `count` samples at `rate`, sample(i) a level of 0 to 255.
export function eightBitWav(rate, count, sample) {
  const file = new Uint8Array(44 + count);
  const view = new DataView(file.buffer);
  const text = (at, s) => [...s].forEach((c, i) => (file[at + i] = c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + count, true);
  text(8, 'WAVEfmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate, true);
  view.setUint16(32, 1, true);
  view.setUint16(34, 8, true);
  text(36, 'data');
  view.setUint32(40, count, true);
  for (let i = 0; i < count; i++) {
    file[44 + i] = Math.max(0, Math.min(255, Math.round(sample(i))));
  }
  return file;
}

export function reportLine(name, bytes) {
  const rate = new DataView(bytes.buffer, bytes.byteOffset).getUint32(24, true);
  return `Playing ${name} (${bytes.length} bytes, ${rate} hz)\n`;
}
