// Chosen texts (a question, a command on a card, a connector's values) show
// what they hold: hidden and reordering characters appear escaped.
import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { keyItems } from '../connectors/pages/IntegrationsPage';
import { CommandOutputView, LocalCommandView } from '../investigations/outputs/TextViews';
import { UserMessage } from '../investigations/pages/MessageParts';

const DISGUISED = 'Checkout \u202Egnitset-doRP';
const SHOWN = 'Checkout \\u202Egnitset-doRP';

describe('chosen texts are shown escaped', () => {
  it.each([
    ['a question', <UserMessage message={{ id: 'm1', content: DISGUISED, sender: 'user', timestamp: new Date(0) }} />, SHOWN],
    [
      "a local command card's Command line",
      <LocalCommandView value={{ command: 'kubectl\u00A0delete pod a\u200Bb', stdout: 'done', exit_code: 0 }} />,
      'kubectl\\u00A0delete pod a\\u200Bb',
    ],
    [
      "a command output card's Command line",
      <CommandOutputView value={{ bash_command_output: { command_outputs: [{ command: `echo ${DISGUISED}`, output: '' }] } }} />,
      `echo ${SHOWN}`,
    ],
  ])('%s', (_case, element, shown) => {
    const { container } = render(element);
    expect(container.textContent).toContain(shown);
    expect(container.textContent).not.toMatch(/[\u202E\u200B\u00A0]/u);
  });

  it("the key-info dialog's values, the display name first", () => {
    const items = keyItems('grafana', { display_name: DISGUISED, host: 'https://graf\u200Bana.test', apiKey: 'glsa_0123456789ab\u202Ecdef' });
    expect(Object.fromEntries(items.map((item) => [item.key, item.shown]))).toEqual({
      host: 'https://graf\\u200Bana.test',
      apiKey: '*****cdef',
      display_name: SHOWN,
    });
  });
});
