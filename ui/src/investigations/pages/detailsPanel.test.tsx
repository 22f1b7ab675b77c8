import { act, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderWithProviders } from '../../test/render';
import { InvestigationLayout } from './InvestigationLayout';

vi.mock('../../platform', async (original) => (await import('../../test/fakeShell')).fakePlatform(original));

/** A window whose width query answers `narrow`, with its change listeners. */
function windowOf(narrow: boolean) {
  const listeners: Array<(event: { matches: boolean }) => void> = [];
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) =>
      ({
        matches: narrow,
        media: query,
        addEventListener: (_: string, listener: (event: { matches: boolean }) => void) => listeners.push(listener),
        removeEventListener: () => {},
      }) as unknown as MediaQueryList,
  );
  return (matches: boolean) => act(() => listeners.forEach((listener) => listener({ matches })));
}

afterEach(() => vi.restoreAllMocks());

describe('details panel and the window width', () => {
  it('starts closed in a narrow window and opens and closes as the window crosses the width', () => {
    const resize = windowOf(true);
    renderWithProviders(
      <InvestigationLayout showDetails>
        <div />
      </InvestigationLayout>,
    );
    expect(screen.queryByTestId('details-panel')).toBeNull();
    expect(screen.getByRole('button', { name: 'Open investigation details' })).toBeTruthy();
    resize(false);
    expect(screen.getByTestId('details-panel')).toBeTruthy();
    resize(true);
    expect(screen.queryByTestId('details-panel')).toBeNull();
  });

  it('is open in a wide window', () => {
    windowOf(false);
    renderWithProviders(
      <InvestigationLayout showDetails>
        <div />
      </InvestigationLayout>,
    );
    expect(screen.getByTestId('details-panel')).toBeTruthy();
  });
});
