// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { csvField, tableCsv, timeSeriesCsv } from './csv';
import { readTimeSeries } from './kinds';

describe('CSV fields', () => {
  it.each<[unknown, string]>([
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['line\nbreak', '"line\nbreak"'],
    ['carriage\rreturn', '"carriage\rreturn"'],
    ['=HYPERLINK("http://x")', '"\'=HYPERLINK(""http://x"")"'],
    ['=1+2', "'=1+2"],
    ['+1', "'+1"],
    ['-1', "'-1"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['a=b', 'a=b'],
    [-3.5, '-3.5'],
    [0, '0'],
    [true, 'true'],
    [null, ''],
    [undefined, ''],
    [{ a: 'x,y' }, '"{""a"":""x,y""}"'],
    ['', ''],
  ])('%j', (value, expected) => {
    expect(csvField(value)).toBe(expected);
  });
});

describe('CSV files', () => {
  it('table: shown columns in order, one line per object, line feeds between lines', () => {
    const rows = [
      { name: 'checkout', replicas: 3, labels: { app: 'shop' }, extra: 'not shown' },
      { name: '-rm', note: 'a "quoted", value' },
    ];
    expect(tableCsv(rows, ['name', 'replicas', 'labels', 'note'])).toBe(
      [
        'name,replicas,labels,note',
        'checkout,3,"{""app"":""shop""}",',
        `'-rm,,,"a ""quoted"", value"`,
      ].join('\n'),
    );
    expect(tableCsv([], ['=cmd'])).toBe("'=cmd");
  });

  it('time series: every point of every series, quoted, with ISO UTC times', () => {
    const series = readTimeSeries([
      {
        metric_label_values: [{ name: 'query', value: 'sum("x")' }],
        unit: 'ms',
        datapoints: [{ timestamp: Date.UTC(2026, 0, 15, 10, 0, 0), value: -2 }],
      },
      { metric_label_values: [{ name: 'pod', value: '=cmd' }], datapoints: [{ ts: '1768471260000', v: '3.25' }] },
    ])[0].series;
    expect(timeSeriesCsv(series).split('\n')).toEqual([
      'series_name,timestamp,value,unit',
      '"sum(""x"")","2026-01-15T10:00:00.000Z","-2","ms"',
      '"Series 2","2026-01-15T10:01:00.000Z","3.25",""',
    ]);
  });
});
