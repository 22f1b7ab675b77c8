import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetToasts, toast } from './toast';
import { Toaster } from './toaster';

const shown = () => screen.queryAllByRole('status').map((el) => [el.textContent, el.getAttribute('data-state')]);

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    act(() => resetToasts());
    vi.useRealTimers();
  });

  it('returns counter ids and stacks toasts that leave independently', () => {
    render(<Toaster />);
    let first = '';
    let second = '';
    act(() => {
      first = toast({ title: 'Saved', variant: 'success' });
    });
    act(() => vi.advanceTimersByTime(2000));
    act(() => {
      second = toast({ title: 'Later', description: 'line 1\nline 2' });
    });
    expect(Number(second)).toBe(Number(first) + 1);
    expect(shown()).toEqual([
      ['SavedClose', 'open'],
      ['Laterline 1\nline 2Close', 'open'],
    ]);

    act(() => vi.advanceTimersByTime(3000)); // first at 5 s: the list drops it
    expect(shown()).toEqual([['Laterline 1\nline 2Close', 'open']]);
    act(() => vi.advanceTimersByTime(2000)); // second at 5 s
    expect(shown()).toEqual([]);
  });

  it('a destructive toast slides out at 5 s and is gone at 5.3 s', () => {
    render(<Toaster />);
    act(() => void toast({ title: 'Failed', variant: 'destructive' }));
    act(() => vi.advanceTimersByTime(4999));
    expect(shown()).toEqual([['FailedClose', 'open']]);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([['FailedClose', 'closing']]);
    act(() => vi.advanceTimersByTime(299));
    expect(shown()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it('the close button removes a toast at once', () => {
    render(<Toaster />);
    act(() => {
      toast({ title: 'One', variant: 'warning' });
      toast({ title: 'Two' });
    });
    fireEvent.click(screen.getAllByRole('button', { name: 'Close' })[0]);
    expect(shown()).toEqual([['TwoClose', 'open']]);
  });
});
