// Byte handling between the terminal widget and the shell's terminals.
//
// The shell carries raw bytes as standard base64. The widget works in text,
// so typed text goes out as UTF-8 and output comes back through a streaming
// UTF-8 decoder: a character whose bytes are split across two output events
// is shown whole once its last byte arrives.

// String.fromCharCode takes its arguments on the stack; this many at a time is safe.
const CHUNK = 0x8000;

/** Standard (padded) base64 of the bytes. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  }
  return btoa(binary);
}

/** The bytes of standard base64 text; throws on text that is not base64. */
export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Typed or pasted text as its UTF-8 bytes. */
export function inputBytes(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}

/**
 * Text whose characters each stand for one byte (0 to 255), as the widget
 * reports some mouse sequences, as those bytes.
 */
export function binaryInputBytes(text: string): Uint8Array {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

/** Typed or pasted text as base64 of its UTF-8 bytes. */
export function encodeInput(text: string): string {
  return bytesToBase64(inputBytes(text));
}

/** Byte-per-character text (see `binaryInputBytes`) as base64 of its bytes. */
export function encodeBinaryInput(text: string): string {
  return bytesToBase64(binaryInputBytes(text));
}

/**
 * A decoder for one terminal's output stream. Each call takes the next bytes
 * and returns the text complete so far; bytes of an unfinished character are
 * held until the next call. `end` flushes what is held (as a replacement
 * character when it never completed).
 */
export function createOutputDecoder(): (bytes: Uint8Array, end?: boolean) => string {
  const decoder = new TextDecoder('utf-8');
  return (bytes, end = false) => decoder.decode(bytes, { stream: !end });
}
