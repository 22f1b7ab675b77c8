// Line charts of the time-series view. Loaded on demand, so the chart library
// stays out of the first load of the interface.
import { CartesianGrid, Legend, Line, LineChart, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import type { CombinedChart, Point } from './kinds';
import { cut } from './kinds';
import { colourAt, timeOfDay } from './parts';

// Colours come from the stylesheet's chart tokens; SVG attributes take var().
const AXIS_TICK = { fontSize: 10, fill: 'var(--chart-axis)' };
const GRID_STROKE = 'var(--chart-grid)';
// The value axis spans the data (rounded to ticks), not 0 to the top.
const Y_DOMAIN: [string, string] = ['auto', 'auto'];

const formatValue = (value: unknown) => (typeof value === 'number' ? value.toFixed(4) : String(value));

interface TooltipEntry {
  name?: unknown;
  value?: unknown;
  color?: string;
  dataKey?: unknown;
}

function ChartTooltip({ active, label, payload }: { active?: boolean; label?: unknown; payload?: TooltipEntry[] }) {
  if (!active || !payload?.length) return null;
  return (
    <div className="rounded border border-border bg-background px-2 py-1 text-[11px] shadow-sm">
      <p className="font-medium text-foreground">{typeof label === 'number' ? timeOfDay(label) : String(label)}</p>
      {payload.map((entry, index) => (
        <p key={index} style={{ color: entry.color }}>
          {cut(String(entry.name ?? ''), 25)}: {formatValue(entry.value)}
        </p>
      ))}
    </div>
  );
}

/** One series: value over local time of day, 192 px high. */
export function SeriesChart({ points, name, colour }: { points: Point[]; name: string; colour: string }) {
  return (
    <div className="h-48 w-full" data-testid="series-chart">
      <ResponsiveContainer width="100%" height="100%" initialDimension={{ width: 480, height: 192 }}>
        <LineChart data={points} margin={{ top: 8, right: 28, bottom: 4, left: 0 }}>
          <CartesianGrid strokeDasharray="3 3" stroke={GRID_STROKE} />
          <XAxis
            dataKey="time"
            type="number"
            scale="time"
            domain={['dataMin', 'dataMax']}
            tickFormatter={timeOfDay}
            tick={AXIS_TICK}
            minTickGap={24}
          />
          <YAxis tick={AXIS_TICK} width={56} domain={Y_DOMAIN} />
          <Tooltip content={<ChartTooltip />} />
          <Line type="monotone" dataKey="value" name={name} stroke={colour} dot={false} strokeWidth={2} isAnimationActive={false} />
        </LineChart>
      </ResponsiveContainer>
    </div>
  );
}

/** Several sources on one chart, 256 px high, with a legend below. */
export function CombinedSeriesChart({ chart }: { chart: CombinedChart }) {
  if (chart.rows.length === 0) return <p className="py-6 text-center text-xs text-muted-foreground">No data points available</p>;
  return (
    <div className="h-64 w-full" data-testid="combined-chart">
      <ResponsiveContainer width="100%" height="100%" initialDimension={{ width: 480, height: 256 }}>
        <LineChart data={chart.rows} margin={{ top: 8, right: 28, bottom: 4, left: 0 }}>
          <CartesianGrid strokeDasharray="3 3" stroke={GRID_STROKE} />
          <XAxis dataKey="time" type="category" tickFormatter={timeOfDay} tick={AXIS_TICK} minTickGap={24} />
          <YAxis tick={AXIS_TICK} width={56} domain={Y_DOMAIN} />
          <Tooltip content={<ChartTooltip />} />
          <Legend verticalAlign="bottom" itemSorter={null} wrapperStyle={{ fontSize: 11 }} />
          {chart.lines.map((line) => (
            <Line
              key={line.key}
              type="monotone"
              dataKey={line.key}
              name={line.name}
              stroke={colourAt(line.sourceIndex)}
              dot={false}
              strokeWidth={2}
              connectNulls
              isAnimationActive={false}
            />
          ))}
        </LineChart>
      </ResponsiveContainer>
    </div>
  );
}
