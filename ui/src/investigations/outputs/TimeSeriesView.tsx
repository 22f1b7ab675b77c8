import { lazy, Suspense, useMemo, useState } from 'react';
import { combineSources, readTimeSeries, seriesStats, type Series, type SeriesSource } from './kinds';
import { Box, Chip, colourAt, dateTime, fixed4, Heading, StatusChip, timeOfDay, ViewGuard } from './parts';
import { cn } from '../../lib/cn';

const SeriesChart = lazy(() => import('./charts').then((module) => ({ default: module.SeriesChart })));
const CombinedSeriesChart = lazy(() => import('./charts').then((module) => ({ default: module.CombinedSeriesChart })));


const SAMPLE_POINTS = 4;

const ChartSlot = ({ height }: { height: string }) => <div className={cn('w-full rounded bg-muted', height)} />;

const withoutQuotes = (text: string) => text.replace(/"/g, '');

function Figure({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="rounded border border-border bg-background px-2 py-1">
      <p className="text-[10px] uppercase text-muted-foreground">{label}</p>
      <p className="font-mono text-xs text-foreground">{value}</p>
    </div>
  );
}

/** One series: name, unit, figures, chart, first and last point, sample points. */
export function SeriesBlock({ series, colour }: { series: Series; colour: string }) {
  const stats = seriesStats(series.points);
  const first = series.points[0];
  const last = series.points[series.points.length - 1];
  const more = series.points.length - SAMPLE_POINTS;
  return (
    <Box className="space-y-2 bg-background" data-testid="series-block">
      <div className="flex flex-wrap items-center gap-2">
        <p className="min-w-0 break-all text-xs font-semibold text-foreground" title={series.name}>
          {series.name}
        </p>
        {series.unit && <Chip tone="blue">{series.unit}</Chip>}
      </div>
      <div className="grid grid-cols-4 gap-2">
        <Figure label="Min" value={stats ? fixed4(stats.min) : 'N/A'} />
        <Figure label="Max" value={stats ? fixed4(stats.max) : 'N/A'} />
        <Figure label="Avg" value={stats ? fixed4(stats.avg) : 'N/A'} />
        <Figure label="Points" value={series.points.length} />
      </div>
      <Suspense fallback={<ChartSlot height="h-48" />}>
        <SeriesChart points={series.points} name={series.name} colour={colour} />
      </Suspense>
      <div className="flex flex-wrap justify-between gap-2 text-[11px] text-muted-foreground">
        <span>First: {dateTime(first?.time)}</span>
        <span>Last: {dateTime(last?.time)}</span>
      </div>
      <div className="text-[11px]">
        <p className="font-medium text-foreground">Sample Data Points:</p>
        <ul className="font-mono text-muted-foreground">
          {series.points.slice(0, SAMPLE_POINTS).map((point, index) => (
            <li key={index}>
              {timeOfDay(point.time)}: {fixed4(point.value)}
            </li>
          ))}
        </ul>
        {more > 0 && <p className="text-muted-foreground">{`... and ${more} more points`}</p>}
      </div>
    </Box>
  );
}

/** The metric name, status and query of one result. */
export function MetricBox({ source, label }: { source: SeriesSource; label: string }) {
  return (
    <Box className="space-y-1">
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-medium text-foreground">{label}</span>
        <span className="break-all font-mono">{source.metricName}</span>
        {source.status && <StatusChip status={source.status} />}
      </div>
      {source.expression && (
        <p className="break-all">
          <span className="font-medium text-foreground">Query:</span>{' '}
          <code className="font-mono text-muted-foreground">{withoutQuotes(source.expression)}</code>
        </p>
      )}
    </Box>
  );
}

function SingleSource({ source }: { source: SeriesSource }) {
  return (
    <div className="space-y-2">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>{`Timeseries Data (${source.series.length} series)`}</Heading>
        {source.source && <Chip tone="blue">{source.source}</Chip>}
      </div>
      {source.metricName && <MetricBox source={source} label="Metric:" />}
      {source.series.map((series, index) => (
        <SeriesBlock key={index} series={series} colour={colourAt(index)} />
      ))}
    </div>
  );
}

function MultipleSources({ sources }: { sources: SeriesSource[] }) {
  const [combined, setCombined] = useState(true);
  const chart = useMemo(() => combineSources(sources), [sources]);
  const seriesCount = sources.reduce((sum, source) => sum + source.series.length, 0);
  return (
    <div className="space-y-2">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>{`Multiple Timeseries Data (${seriesCount} series from ${sources.length} sources)`}</Heading>
        {sources.map((source, index) => source.source && <Chip key={index} tone="blue">{source.source}</Chip>)}
      </div>
      <Box className="space-y-2">
        {sources.map((source, index) => (
          <div key={index} className="space-y-1 border-l-4 pl-2" style={{ borderColor: colourAt(index) }}>
            <div className="flex flex-wrap items-center gap-2">
              <span className="font-medium text-foreground">{`Source ${index + 1}`}</span>
              <span className="break-all font-mono">{source.metricName || `Timeseries ${index + 1}`}</span>
              {source.status && <StatusChip status={source.status} />}
            </div>
            {source.expression && (
              <p className="break-all">
                <span className="font-medium text-foreground">Query:</span>{' '}
                <code className="font-mono text-muted-foreground">{withoutQuotes(source.expression)}</code>
              </p>
            )}
          </div>
        ))}
      </Box>
      <div className="flex flex-wrap items-center justify-between gap-2">
        <Heading>Combined Chart View</Heading>
        <div className="inline-flex overflow-hidden rounded border border-border text-xs" role="group">
          {(['Combined', 'Individual'] as const).map((label) => {
            const active = (label === 'Combined') === combined;
            return (
              <button
                key={label}
                type="button"
                aria-pressed={active}
                className={cn('px-2 py-1', active ? 'bg-info text-info-foreground' : 'bg-background text-foreground hover:bg-muted')}
                onClick={() => setCombined(label === 'Combined')}
              >
                {label}
              </button>
            );
          })}
        </div>
      </div>
      {combined ? (
        <Box className="bg-background">
          <Suspense fallback={<ChartSlot height="h-64" />}>
            <CombinedSeriesChart chart={chart} />
          </Suspense>
        </Box>
      ) : (
        sources.flatMap((source, sourceIndex) =>
          source.series.map((series, index) => (
            <SeriesBlock key={`${sourceIndex}-${index}`} series={series} colour={colourAt(sourceIndex)} />
          )),
        )
      )}
    </div>
  );
}

/** A time-series result in any of its shapes: toolkit results, a bare list of series, the APM form. */
export function TimeSeriesView({ value }: { value: unknown }) {
  return (
    <ViewGuard title="Error rendering timeseries data">
      <TimeSeriesBody value={value} />
    </ViewGuard>
  );
}

function TimeSeriesBody({ value }: { value: unknown }) {
  const sources = useMemo(() => readTimeSeries(value), [value]);
  return sources.length > 1 ? <MultipleSources sources={sources} /> : <SingleSource source={sources[0] ?? { series: [] }} />;
}
