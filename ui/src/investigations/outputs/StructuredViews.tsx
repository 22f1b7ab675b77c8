// Views of generic results: an object's notable keys and other properties, a
// list as a small table or as items, and search results.
import { cut, isObject, shortValue, type Obj } from './kinds';
import { Box, Chip, Heading, ViewGuard } from './parts';

const NOTABLE_KEYS: Array<[key: string, label: string]> = [
  ['summary', 'Summary:'],
  ['analysis', 'Analysis:'],
  ['insights', 'Insights:'],
  ['conclusion', 'Conclusion:'],
];
const NOTE_LIMIT = 400;
const INSIGHT_LIMIT = 200;
const SHOWN_INSIGHTS = 5;
const SHOWN_PROPERTIES = 10;
const PROPERTY_LIMIT = 60;

const asText = (value: unknown) => (typeof value === 'string' ? value : JSON.stringify(value) ?? String(value));

function Insights({ value }: { value: unknown }) {
  if (!Array.isArray(value)) return <p className="whitespace-pre-wrap break-words">{cut(asText(value), NOTE_LIMIT)}</p>;
  const more = value.length - SHOWN_INSIGHTS;
  return (
    <>
      <ul className="list-disc space-y-0.5 pl-4">
        {value.slice(0, SHOWN_INSIGHTS).map((item, index) => (
          <li key={index} className="break-words">
            {cut(asText(item), INSIGHT_LIMIT)}
          </li>
        ))}
      </ul>
      {more > 0 && <p className="text-muted-foreground">{`... and ${more} more insights`}</p>}
    </>
  );
}

/** An object's summary, analysis, insights and conclusion, then up to 10 other keys. */
export function StructuredView({ value, title }: { value: unknown; title: string }) {
  const record: Obj = isObject(value) || Array.isArray(value) ? (value as Obj) : {};
  const keys = Object.keys(record);
  const notable = NOTABLE_KEYS.filter(([key]) => key in record);
  const others = keys.filter((key) => !NOTABLE_KEYS.some(([notableKey]) => notableKey === key));
  const hidden = others.length - SHOWN_PROPERTIES;
  return (
    <ViewGuard title="Error rendering structured data">
      <div className="space-y-2 text-xs">
        <Heading>{`${title}:`}</Heading>
        {notable.map(([key, label]) => (
          <Box key={key} className="space-y-1 bg-background">
            <p className="font-medium text-foreground">{label}</p>
            {key === 'insights' ? (
              <Insights value={record[key]} />
            ) : (
              <p className="whitespace-pre-wrap break-words">{cut(asText(record[key]), NOTE_LIMIT)}</p>
            )}
          </Box>
        ))}
        {others.length > 0 && (
          <Box className="space-y-1">
            <p className="font-medium text-foreground">Other Properties:</p>
            <ul className="space-y-0.5 font-mono text-[11px]">
              {others.slice(0, SHOWN_PROPERTIES).map((key) => (
                <li key={key} className="break-all" data-testid="property">
                  <span className="text-info">{key}</span>: {shortValue(record[key], PROPERTY_LIMIT)}
                </li>
              ))}
            </ul>
            {hidden > 0 && <p className="text-muted-foreground">{`... and ${hidden} more properties`}</p>}
          </Box>
        )}
        <p className="text-[11px] text-muted-foreground">{`Total properties: ${keys.length}`}</p>
      </div>
    </ViewGuard>
  );
}

const LIST_ROWS = 20;
const LIST_COLUMNS = 4;
const LIST_COLUMN_SAMPLE = 5;
const LIST_CELL_LIMIT = 40;
const LIST_ITEMS = 15;
const LIST_ITEM_LIMIT = 100;

/** The first 4 keys met in the first 5 objects. */
export function listColumns(rows: Obj[]): string[] {
  const columns: string[] = [];
  for (const row of rows.slice(0, LIST_COLUMN_SAMPLE)) {
    for (const key of Object.keys(row)) {
      if (columns.length >= LIST_COLUMNS) return columns;
      if (!columns.includes(key)) columns.push(key);
    }
  }
  return columns;
}

/** A list: objects as a small table, anything else as numbered items. */
export function ListView({ value }: { value: unknown[] }) {
  return (
    <ViewGuard title="Error rendering list data">
      <ListBody value={value} />
    </ViewGuard>
  );
}

function ListBody({ value }: { value: unknown[] }) {
  if (value.length === 0) return <p className="text-xs text-muted-foreground">Empty array</p>;
  if (value.every(isObject)) {
    const rows = value as Obj[];
    const columns = listColumns(rows);
    return (
        <div className="space-y-1 text-xs">
          <Heading>{`Table Data (${rows.length} rows):`}</Heading>
          <div className="max-w-full overflow-x-auto rounded border border-border">
            <table className="min-w-full text-left text-[11px]">
              <thead className="bg-muted text-foreground">
                <tr>
                  {columns.map((column) => (
                    <th key={column} className="whitespace-nowrap px-2 py-1 font-semibold">
                      {column}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {rows.slice(0, LIST_ROWS).map((row, index) => (
                  <tr key={index} className="border-t border-border">
                    {columns.map((column) => (
                      <td key={column} className="break-words px-2 py-1 font-mono">
                        {shortValue(row[column], LIST_CELL_LIMIT)}
                      </td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {rows.length > LIST_ROWS && (
            <p className="text-muted-foreground">{`Showing first ${LIST_ROWS} of ${rows.length} rows`}</p>
          )}
        </div>
    );
  }
  const more = value.length - LIST_ITEMS;
  return (
    <div className="space-y-1 text-xs">
      <Heading>{`Array Data (${value.length} items):`}</Heading>
      <ul className="space-y-0.5 font-mono text-[11px]">
        {value.slice(0, LIST_ITEMS).map((item, index) => (
          <li key={index} className="break-all">
            <span className="text-muted-foreground">{`[${index}]`}</span> {shortValue(item, LIST_ITEM_LIMIT)}
          </li>
        ))}
      </ul>
      {more > 0 && <p className="text-muted-foreground">{`... and ${more} more items`}</p>}
    </div>
  );
}

const SHOWN_RESULTS = 10;

/** Documents found by a search: type, name and when to use them. */
export function SearchResultsView({ value }: { value: Obj & { results: unknown[] } }) {
  const results = value.results;
  const total = value.total ?? results.length;
  return (
    <ViewGuard title="Error rendering search results">
      <div className="space-y-2 text-xs">
        <div className="flex flex-wrap items-center gap-2">
          <Heading>{`Search Results (${String(total)} found)`}</Heading>
          {Boolean(value.limited) && <Chip tone="yellow">{`Limited to ${String(value.limit)}`}</Chip>}
        </div>
        <ul className="space-y-1">
          {results.slice(0, SHOWN_RESULTS).map((raw, index) => {
            const result = isObject(raw) ? raw : {};
            const runbook = isObject(result.runbook) ? result.runbook : {};
            const whenToUse = runbook.when_to_use ?? result.when_to_use;
            return (
              <li key={index}>
                <Box className="space-y-1 bg-background">
                  <div className="flex flex-wrap items-center gap-2">
                    <Chip tone="purple">{String(result.doc_type || 'document')}</Chip>
                    <span className="break-all font-medium text-foreground">{String(result.name || 'Untitled Document')}</span>
                  </div>
                  {typeof whenToUse === 'string' && whenToUse && <p className="text-muted-foreground">{whenToUse}</p>}
                </Box>
              </li>
            );
          })}
        </ul>
        {results.length > SHOWN_RESULTS && (
          <p className="text-muted-foreground">{`Showing first ${SHOWN_RESULTS} of ${results.length} results`}</p>
        )}
        <p className="text-[11px] text-muted-foreground">{`Total: ${String(total)} documents`}</p>
      </div>
    </ViewGuard>
  );
}
