// Views of the toolkit's text-like results: command output and text.
import { visibleText } from '../../lib/visibleText';
import { isObject, type Obj } from './kinds';
import { Box, Chip, Heading, StatusChip, ViewGuard } from './parts';

const asList = (value: unknown): Obj[] => (Array.isArray(value) ? value : [value]).filter(isObject);

const text = (value: unknown) => (value === null || value === undefined ? '' : String(value));

function CommandResult({ result }: { result: Obj }) {
  const record = isObject(result.bash_command_output) ? result.bash_command_output : {};
  const outputs = Array.isArray(record.command_outputs) ? record.command_outputs.filter(isObject) : [];
  return (
    <Box className="space-y-2 bg-background">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>Command Output</Heading>
        {result.source ? <Chip tone="blue">{text(result.source)}</Chip> : null}
        {result.status ? <StatusChip status={text(result.status)} /> : null}
      </div>
      {outputs.map((entry, index) => (
        <div key={index} className="space-y-1">
          <p className="text-xs">
            <span className="font-medium text-foreground">Command:</span>{' '}
            <code className="break-all rounded bg-muted px-1 font-mono text-foreground">{visibleText(text(entry.command))}</code>
          </p>
          <p className="text-xs font-medium text-foreground">Output:</p>
          <pre className="max-h-96 overflow-auto whitespace-pre-wrap break-words rounded bg-code p-2 font-mono text-[11px] text-code-string">
            {text(entry.output)}
          </pre>
        </div>
      ))}
    </Box>
  );
}

/** The answer of a local command tool: its command, exit code and both
 * outputs, and what the walls it ran in changed in them. */
export function LocalCommandView({ value }: { value: Obj }) {
  const stdout = text(value.stdout);
  const stderr = text(value.stderr);
  const note = text(value.note);
  return (
    <ViewGuard title="Error rendering command output">
      <Box className="space-y-2 bg-background">
        <div className="flex flex-wrap items-center gap-2">
          <Heading>Command Output</Heading>
          {value.exit_code !== undefined && value.exit_code !== null && (
            <Chip tone={value.exit_code === 0 ? 'green' : 'red'}>{`exit ${text(value.exit_code)}`}</Chip>
          )}
        </div>
        <p className="text-xs">
          <span className="font-medium text-foreground">Command:</span>{' '}
          <code className="break-all rounded bg-muted px-1 font-mono text-foreground">{visibleText(text(value.command))}</code>
        </p>
        {note && (
          <p data-testid="walls-note" className="text-xs text-warning">
            {note}
          </p>
        )}
        <p className="text-xs font-medium text-foreground">Output:</p>
        <pre className="max-h-96 overflow-auto whitespace-pre-wrap break-words rounded bg-code p-2 font-mono text-[11px] text-code-string">
          {stdout || '(no output)'}
        </pre>
        {stderr && (
          <>
            <p className="text-xs font-medium text-foreground">Errors:</p>
            <pre className="max-h-96 overflow-auto whitespace-pre-wrap break-words rounded bg-code p-2 font-mono text-[11px] text-code-error">
              {stderr}
            </pre>
          </>
        )}
      </Box>
    </ViewGuard>
  );
}

/** One command-output result or a list of them. */
export function CommandOutputView({ value }: { value: unknown }) {
  const results = asList(value);
  return (
    <ViewGuard title="Error rendering command output">
      <div className="space-y-2">
        {Array.isArray(value) && results.length > 1 && (
          <div className="flex flex-wrap items-center gap-2">
            <Heading>{`Multiple Command Outputs (${results.length} sources)`}</Heading>
            {results.map((result, index) => result.source ? <Chip key={index} tone="blue">{text(result.source)}</Chip> : null)}
          </div>
        )}
        {results.map((result, index) => (
          <CommandResult key={index} result={result} />
        ))}
      </div>
    </ViewGuard>
  );
}

function TextResult({ result }: { result: Obj }) {
  const record = result.text;
  const output = isObject(record) ? record.output : typeof record === 'string' ? record : undefined;
  if (output === undefined || output === null) {
    return (
      <Box className="space-y-1">
        <Heading>Text Data (No Output)</Heading>
        <p className="text-muted-foreground">No text output available</p>
      </Box>
    );
  }
  const body = text(output);
  const source = result.source ? text(result.source) : '';
  const status = result.status ? text(result.status) : '';
  return (
    <div className="space-y-2">
      <div className="flex flex-wrap items-center gap-2">
        <Heading>Text Output</Heading>
        {source && <Chip tone="blue">{source}</Chip>}
      </div>
      {(source || status) && (
        <Box className="flex flex-wrap items-center gap-3">
          {source && (
            <span>
              <span className="font-medium text-foreground">Source:</span> {source}
            </span>
          )}
          {status && (
            <span className="inline-flex items-center gap-1">
              <span className="font-medium text-foreground">Status:</span> <StatusChip status={status} />
            </span>
          )}
        </Box>
      )}
      <TextBox text={body} />
    </div>
  );
}

/** Text in a scrolling box (at most 256 px high) with its length under it. */
export function TextBox({ text: body }: { text: string }) {
  return (
    <div className="space-y-1">
      <pre className="max-h-64 overflow-auto whitespace-pre-wrap break-words rounded border border-border bg-background p-2 font-mono text-[11px] text-foreground">
        {body}
      </pre>
      <p className="text-[11px] text-muted-foreground">{`Length: ${body.length} characters`}</p>
    </div>
  );
}

/** One text result or a list of them. */
export function TextView({ value }: { value: unknown }) {
  return (
    <ViewGuard title="Error rendering text data">
      <div className="space-y-2">
        {asList(value).map((result, index) => (
          <TextResult key={index} result={result} />
        ))}
      </div>
    </ViewGuard>
  );
}
