// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { metadataTitle } from './modelTypes';

describe('metadataTitle', () => {
  it.each([
    ['its own title', { title: 'Checkout latency', uid: 'd1' }, 'Checkout latency'],
    ['a dashboard it holds', { dashboard: { uid: 'd1', title: 'Payments' } }, 'Payments'],
    [
      'a stored Grafana alert rule',
      { alert_rule_id: 'b7e1c2d4', alert_rule_json: { uid: 'b7e1c2d4', grafana_alert: { title: 'High error rate', uid: 'b7e1c2d4' } } },
      'High error rate',
    ],
    ['a stored rule with a title of its own', { alert_rule_json: { title: 'Disk full', grafana_alert: { title: 'inner' } } }, 'Disk full'],
    ['no title anywhere', { alert_rule_id: 'b7e1c2d4', alert_rule_json: { uid: 'b7e1c2d4' } }, null],
    ['a blank title', { title: '  ', name: 'x' }, null],
    ['deeper than two levels', { rule: { dashboard: { rule: { title: 'too deep' } } } }, null],
    ['not an object', ['title'], null],
  ])('%s', (_case, metadata, expected) => {
    expect(metadataTitle(metadata)).toBe(expected);
  });
});
