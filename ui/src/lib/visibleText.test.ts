import { describe, expect, it } from 'vitest';
import { ellipsized, visibleText } from './visibleText';

describe('visibleText', () => {
  it.each([
    ['a right-to-left override', 'api \u202Etneilc=nur-yrd--\u202C', 'api \\u202Etneilc=nur-yrd--\\u202C'],
    ['isolates and marks', 'a\u2066b\u2069c\u200Ed\u200F', 'a\\u2066b\\u2069c\\u200Ed\\u200F'],
    ['zero-width and byte order mark', 'pro\u200Bd\uFEFF', 'pro\\u200Bd\\uFEFF'],
    ['C0, DEL and C1 controls', 'a\u0000b\u001Bc\u007Fd\u0085', 'a\\u0000b\\u001Bc\\u007Fd\\u0085'],
    ['tab and line feed stay', 'a\tb\nc', 'a\tb\nc'],
    ['other scripts and emoji stay', 'Zürich 日本 مرحبا 🚀', 'Zürich 日本 مرحبا 🚀'],
  ])('%s', (_case, text, shown) => {
    expect(visibleText(text)).toBe(shown);
  });
});

describe('ellipsized', () => {
  it('cuts long text by characters and marks the cut', () => {
    expect(ellipsized('x'.repeat(10_000), 80)).toBe(`${'x'.repeat(79)}…`);
    expect(ellipsized('🚀'.repeat(5), 3)).toBe('🚀🚀…');
    expect(ellipsized('short', 80)).toBe('short');
  });
});
