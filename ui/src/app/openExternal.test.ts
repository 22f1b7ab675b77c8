import { afterEach, describe, expect, it, vi } from 'vitest';

/** The transport, and so the host, is chosen once per page: each case loads a fresh copy. */
async function freshOpener() {
  vi.resetModules();
  return import('./openExternal');
}

const UNSAFE = ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,<b>x</b>', 'mailto:x@example.com', 'not an address', ''];

afterEach(() => {
  delete window.webkit;
});

describe('opening outside addresses', () => {
  it('in the browser host, opens web addresses in a new tab of this browser, and nothing else', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const { openExternal } = await freshOpener();
    openExternal('https://morvane.dev/pricing');
    openExternal('http://example.com/a?b=c');
    for (const address of UNSAFE) openExternal(address);
    expect(open.mock.calls).toEqual([
      ['https://morvane.dev/pricing', '_blank', 'noopener,noreferrer'],
      ['http://example.com/a?b=c', '_blank', 'noopener,noreferrer'],
    ]);
  });

  it('in the window host, hands the address to the shell opener', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const postMessage = vi.fn(async (text: string) => {
      const { id } = JSON.parse(text);
      return JSON.stringify({ type: 'result', id, ok: true, value: null });
    });
    window.webkit = { messageHandlers: { morvane: { postMessage } } };
    const { openExternal } = await freshOpener();
    openExternal('https://morvane.dev/privacy');
    expect(open).not.toHaveBeenCalled();
    expect(postMessage).toHaveBeenCalledTimes(1);
    expect(JSON.parse(postMessage.mock.calls[0][0])).toMatchObject({
      cmd: 'plugin:shell|open',
      args: { path: 'https://morvane.dev/privacy' },
    });
  });
});
