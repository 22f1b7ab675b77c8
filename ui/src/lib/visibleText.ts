// Text shown as it is, with nothing hidden: characters that draw nothing or
// reorder what follows are written as \uXXXX escapes, so that a name or an
// argument cannot look like something else on screen.

/** Characters that cannot be shown as themselves: controls (but line feed and
 * tab), format characters (bidirectional marks, embeddings, overrides and
 * isolates, zero-width characters), line and paragraph separators, spaces
 * other than the blank, lone surrogates, the blank-looking letters and marks
 * that draw nothing, and the variation selectors (U+FE00–FE0F, U+E0100–E01EF,
 * the Mongolian U+180B–180D and U+180F), which draw nothing beside a letter. */
const UNSHOWABLE =
  /(?![\n\t ])(?:[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}\p{Cs}\u115F\u2800\u3164\uFFA0]|\u034F|\u1160|\u17B4|\u17B5|[\u180B-\u180D\u180F]|[\uFE00-\uFE0F]|[\u{E0100}-\u{E01EF}])/gu;

/** The two selectors that choose how a pictograph is drawn (as text or as
 * emoji): after one they draw the pictograph, so they stay; after anything
 * else they draw nothing. */
const PRESENTATION_SELECTOR = /^[\uFE0E\uFE0F]$/u;
const PICTOGRAPH = /\p{Extended_Pictographic}$/u;

const escaped = (character: string) =>
  Array.from({ length: character.length }, (_, index) => `\\u${character.charCodeAt(index).toString(16).toUpperCase().padStart(4, '0')}`).join('');

/** `text` with every character that cannot be shown as itself written as
 * `\uXXXX` (a pair of them past U+FFFF, as JSON writes it), so that nothing
 * it holds is hidden or reordered on screen. Inside JSON text the escape
 * reads as JSON's own. */
export function visibleText(text: string): string {
  return text.replace(UNSHOWABLE, (character: string, offset: number) => {
    if (PRESENTATION_SELECTOR.test(character) && PICTOGRAPH.test(text.slice(Math.max(0, offset - 2), offset))) return character;
    return escaped(character);
  });
}

/** `text` cut to at most `max` characters, the cut marked with an ellipsis. */
export function ellipsized(text: string, max: number): string {
  const characters = Array.from(text);
  return characters.length <= max ? text : `${characters.slice(0, Math.max(0, max - 1)).join('')}…`;
}
