import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

import { connectorCatalog, FALLBACK_LOGO, integrationLogos } from '../src/connectors/catalog';
import { connectorImages, palette } from './connector-images.mjs';
import { imageSources, tileSvg } from './generate-images.mjs';

describe('the served connector images', () => {
  it('has a tile for exactly the logos the catalogue and the logo map name, the fallback among them', () => {
    const named = new Set([...connectorCatalog.map((row) => row.logo), ...Object.values(integrationLogos), FALLBACK_LOGO]);
    expect(named.size).toBe(53);
    expect(new Set(Object.keys(connectorImages).map((file) => `/integrations/${file}`))).toEqual(named);
    for (const [, colour] of Object.values(connectorImages)) expect(palette).toHaveProperty(colour);
  });

  it('writes the Icon.png beside the tiles, and escapes initials', () => {
    const sources = imageSources(resolve(import.meta.dirname, '../public'));
    expect(Object.keys(sources)).toHaveLength(54);
    expect(sources['Icon.png'].svg).toContain('<svg');
    expect(tileSvg('</>', 'gray')).toContain('>&lt;/&gt;</text>');
    expect(() => tileSvg('X', 'teal')).toThrow('no colour named teal');
  });
});
