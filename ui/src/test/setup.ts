import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// findBy…/waitFor poll until their condition holds; on a loaded machine a
// render can take seconds, so the bound is generous.
configure({ asyncUtilTimeout: 15_000 });

// jsdom lacks the layout observers and media queries that the carousel and
// the popover primitives ask for; inert stand-ins are enough here.
class InertObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}
// Files that test plain logic run without a document (`@vitest-environment
// node` at their top), where none of this applies.
const withDocument = typeof window !== 'undefined';
if (withDocument) {
  globalThis.ResizeObserver ??= InertObserver as unknown as typeof ResizeObserver;
  globalThis.IntersectionObserver ??= InertObserver as unknown as typeof IntersectionObserver;
  window.matchMedia ??= ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
    dispatchEvent: () => false,
  })) as typeof window.matchMedia;
}

afterEach(() => {
  if (!withDocument) return;
  cleanup();
  localStorage.clear();
});
