// The tool-output views of an investigation: the three modes the tool-call
// card offers (AUTO, JSON, TABLE), the kind tests it picks its default mode
// with, and the views themselves.
export type OutputMode = 'summary' | 'json' | 'table';

export { SummaryView } from './SummaryView';
export { JsonView, JsonBox } from './JsonView';
export { TableView } from './TableView';
export {
  elementKind,
  holdsChartOrTable,
  isApiResponseResult,
  isCommandOutputResult,
  isDiagramResult,
  isLogsResult,
  isSearchResult,
  isTextResult,
  isThinkingResult,
  isTimeSeriesResult,
  outputError,
  shortValue,
  type ElementKind,
} from './kinds';
export { TimeSeriesView } from './TimeSeriesView';
export { LogsView } from './LogsView';
export { CommandOutputView, TextView } from './TextViews';
export { ListView, SearchResultsView, StructuredView } from './StructuredViews';
export { MermaidView } from './MermaidView';
