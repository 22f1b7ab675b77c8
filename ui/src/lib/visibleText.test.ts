// @vitest-environment node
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
    // Variation selectors draw nothing beside a letter: two names that differ
    // only by one must not look alike.
    ['an emoji selector after a letter', 'Grafana prod\uFE0F', 'Grafana prod\\uFE0F'],
    ['the text selector and the others of its block', 'a\uFE0Eb\uFE00c\uFE0D', 'a\\uFE0Eb\\uFE00c\\uFE0D'],
    ['a supplementary selector, as a pair', 'db\u{E0100}x\u{E01EF}', 'db\\uDB40\\uDD00x\\uDB40\\uDDEF'],
    ['Mongolian selectors', 'n\u180Bo\u180Dp\u180F', 'n\\u180Bo\\u180Dp\\u180F'],
    ['a selector after a blank or a digit', 'a \uFE0F 1\uFE0F', 'a \\uFE0F 1\\uFE0F'],
    ['the emoji selector after a pictograph stays', '\u26A0\uFE0F \u2764\uFE0F \u{1F680}\uFE0F \u2601\uFE0E', '\u26A0\uFE0F \u2764\uFE0F \u{1F680}\uFE0F \u2601\uFE0E'],
    ['a second selector after a pictograph does not', '\u26A0\uFE0F\uFE0F', '\u26A0\uFE0F\\uFE0F'],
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
