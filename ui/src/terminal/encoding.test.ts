// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64, createOutputDecoder, encodeBinaryInput, encodeInput } from './encoding';

const utf8 = (text: string) => new TextEncoder().encode(text);

describe('typed text goes out as base64 of its UTF-8 bytes', () => {
  it.each([
    ['ls -la\r', 'bHMgLWxhDQ=='],
    ['é', 'w6k='],
    ['€', '4oKs'],
    ['😀', '8J+YgA=='],
    ["printf 'abc é€\\n'\r", 'cHJpbnRmICdhYmMgw6nigqxcbicN'],
    ['\x03', 'Aw=='],
  ])('%j', (text, base64) => {
    expect(encodeInput(text)).toBe(base64);
    expect(new TextDecoder().decode(base64ToBytes(base64))).toBe(text);
  });

  it('sends one-byte-per-character text from the widget as those bytes', () => {
    expect(base64ToBytes(encodeBinaryInput('\x1b[M\xff\x80'))).toEqual(new Uint8Array([0x1b, 0x5b, 0x4d, 0xff, 0x80]));
  });
});

describe('base64 of raw bytes', () => {
  it('round-trips every byte value and inputs longer than one conversion chunk', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64ToBytes(bytesToBase64(all))).toEqual(all);
    const big = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 7) % 256);
    expect(base64ToBytes(bytesToBase64(big))).toEqual(big);
  });

  it('rejects text that is not base64', () => {
    expect(() => base64ToBytes('not base64!')).toThrow();
  });
});

describe('the output decoder', () => {
  it('shows a character split across reads once its last byte arrives', () => {
    const decode = createOutputDecoder();
    const bytes = utf8('abc é€😀\r\n');
    // Cut inside "é" (2 bytes), "€" (3 bytes) and "😀" (4 bytes).
    const cuts = [5, 7, 8, 10, 12];
    const shown: string[] = [];
    let start = 0;
    for (const cut of [...cuts, bytes.length]) {
      shown.push(decode(bytes.subarray(start, cut)));
      start = cut;
    }
    expect(shown.join('')).toBe('abc é€😀\r\n');
    expect(shown).not.toContain('\ufffd');
    expect(shown[0]).toBe('abc ');
  });

  it('flushes an unfinished character at the end as one replacement character', () => {
    const decode = createOutputDecoder();
    expect(decode(utf8('ok').subarray(0, 2))).toBe('ok');
    expect(decode(utf8('€').subarray(0, 2))).toBe('');
    expect(decode(new Uint8Array(), true)).toBe('\ufffd');
  });
});
