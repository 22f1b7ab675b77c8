// CSV files of the table views. Fields follow RFC 4180 (quoted when they hold
// a comma, a quote, CR or LF; quotes doubled), and a text cell that begins
// with "=", "+", "-" or "@" gets a leading single quote, so that a spreadsheet
// shows it instead of running it as a formula. Numbers are written as they
// are: a spreadsheet reads a negative number as a number.
import type { Series } from './kinds';

const FORMULA_START = /^[=+\-@]/;

/** A text cell made safe for spreadsheets. */
export const defuse = (text: string) => (FORMULA_START.test(text) ? `'${text}` : text);

/** One field, quoted only when it must be. */
export function csvField(value: unknown): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number' || typeof value === 'bigint') return String(value);
  const text = defuse(typeof value === 'object' ? JSON.stringify(value) : String(value));
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/** One field, always quoted. */
export function quotedCsvField(value: unknown): string {
  const text = typeof value === 'number' ? String(value) : defuse(value === null || value === undefined ? '' : String(value));
  return `"${text.replace(/"/g, '""')}"`;
}

/** The table export: the given columns of each object, one line per object. */
export function tableCsv(rows: Array<Record<string, unknown>>, columns: string[]): string {
  const lines = [columns.map(csvField).join(',')];
  for (const row of rows) lines.push(columns.map((column) => csvField(row[column])).join(','));
  return lines.join('\n');
}

/** The time-series export: one line per point of every series, times as ISO 8601 UTC. */
export function timeSeriesCsv(series: Series[]): string {
  const lines = ['series_name,timestamp,value,unit'];
  series.forEach((one, index) => {
    const name = one.labels.find((label) => label.name === 'query')?.value ?? `Series ${index + 1}`;
    for (const point of one.points) {
      lines.push(
        [name, isoTime(point.time), point.value, one.unit].map(quotedCsvField).join(','),
      );
    }
  });
  return lines.join('\n');
}

const isoTime = (time: number) => {
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? String(time) : date.toISOString();
};

/** Offers `content` to the user as a downloaded file. */
export function downloadCsv(fileName: string, content: string) {
  const url = URL.createObjectURL(new Blob([content], { type: 'text/csv;charset=utf-8;' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}
