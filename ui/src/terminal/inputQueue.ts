import { bytesToBase64 } from './encoding';

/**
 * Keeps one terminal's input in the order it was typed.
 *
 * The shell runs each write request as its own task, so two requests in
 * flight at once may reach the terminal in either order. The queue sends one
 * write at a time; bytes typed while a write is in flight wait and go out
 * together (as one base64 text) once it has been answered. A failed write is
 * reported and the queue carries on with what follows.
 */
export function createInputQueue(
  send: (base64: string) => Promise<unknown>,
  onError: (err: unknown) => void = (err) => console.error('Failed to write to PTY:', err),
): (bytes: Uint8Array) => void {
  let waiting: Uint8Array[] = [];
  let inFlight = false;

  const flush = () => {
    if (inFlight || waiting.length === 0) return;
    const total = waiting.reduce((sum, chunk) => sum + chunk.length, 0);
    const joined = new Uint8Array(total);
    let offset = 0;
    for (const chunk of waiting) {
      joined.set(chunk, offset);
      offset += chunk.length;
    }
    waiting = [];
    inFlight = true;
    send(bytesToBase64(joined))
      .catch(onError)
      .finally(() => {
        inFlight = false;
        flush();
      });
  };

  return (bytes: Uint8Array) => {
    if (bytes.length === 0) return;
    waiting.push(bytes);
    flush();
  };
}
