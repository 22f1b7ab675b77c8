import './debug.css';
import { useEffect, useRef, useState } from 'react';
import { emit, invoke, listen } from '../platform';
import { describeError, useDebugLog } from './debugLog';
import { OutcomeView, StatusBadge, StatusIcon, type ProbeOutcome, type ProbeStatus } from './ProbeStatus';
import { useWorkerBridge } from './useWorkerBridge';
import { WorkerBridgeCard } from './WorkerBridgeCard';

interface EchoPayload {
  count: number;
  sentAt: string;
}

const ECHO_EVENT = 'debug-echo';

export function DebugPage() {
  const { lines, log, clear } = useDebugLog();
  const [backendStatus, setBackendStatus] = useState<ProbeStatus>('idle');
  const [backendOutcome, setBackendOutcome] = useState<ProbeOutcome | null>(null);
  const worker = useWorkerBridge(log);
  const [versionBusy, setVersionBusy] = useState(false);
  const [echoes, setEchoes] = useState<EchoPayload[]>([]);
  const sentCount = useRef(0);

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => Promise<void>) | null = null;
    listen<EchoPayload>(ECHO_EVENT, (payload) => {
      setEchoes((prev) => [...prev, payload]);
    }).then(
      (stop) => {
        if (disposed) void stop().catch(() => {});
        else unlisten = stop;
      },
      (err) => {
        if (!disposed) log(`❌ Could not listen to ${ECHO_EVENT}: ${describeError(err)}`);
      },
    );
    return () => {
      disposed = true;
      if (unlisten) void unlisten().catch(() => {});
    };
  }, [log]);

  async function testBackend() {
    setBackendStatus('testing');
    log('🔍 Testing backend connection...');
    try {
      const value = await invoke<unknown>('greet', { name: 'Debug Test' });
      setBackendStatus('success');
      setBackendOutcome({ ok: true, value });
      log('✅ Backend connection successful');
    } catch (err) {
      const error = describeError(err);
      setBackendStatus('error');
      setBackendOutcome({ ok: false, error });
      log(`❌ Backend connection failed: ${error}`);
    }
  }

  async function getAppVersion() {
    setVersionBusy(true);
    log('📱 Getting app version...');
    try {
      const version = await invoke<unknown>('get_app_version');
      log(`✅ App version: ${JSON.stringify(version)}`);
    } catch {
      log('🔄 Trying alternative version command...');
      try {
        const result = await invoke<unknown>('greet', { name: 'Debug Test' });
        log('✅ Basic Shell command working');
        log(`Result: ${JSON.stringify(result)}`);
      } catch (err) {
        log(`❌ All backend tests failed: ${describeError(err)}`);
      }
    } finally {
      setVersionBusy(false);
    }
  }

  async function sendTestEvent() {
    sentCount.current += 1;
    const payload: EchoPayload = { count: sentCount.current, sentAt: new Date().toISOString() };
    log(`📡 Sending ${ECHO_EVENT} #${payload.count}`);
    try {
      await emit(ECHO_EVENT, payload);
    } catch (err) {
      log(`❌ Could not send ${ECHO_EVENT}: ${describeError(err)}`);
    }
  }

  function clearLogs() {
    clear();
    log('🗑️ Logs cleared');
  }

  const testing = backendStatus === 'testing';

  return (
    <main className="debug-page">
      <header className="page-header">
        <h1>Debug Testing</h1>
        <p className="subtitle">Test backend connectivity, Worker bridge status, and debug application issues</p>
      </header>

      <section className="card" aria-labelledby="backend-title">
        <div className="card-header">
          <h2 id="backend-title">
            <StatusIcon status={backendStatus} /> Backend Connection
          </h2>
          <StatusBadge status={backendStatus} testId="backend-status" />
        </div>
        <div className="actions">
          <button type="button" onClick={testBackend} disabled={testing}>
            {testing ? 'Testing...' : 'Test Backend'}
          </button>
          <button type="button" onClick={getAppVersion} disabled={versionBusy}>
            Get App Version
          </button>
        </div>
        {backendStatus !== 'testing' && <OutcomeView outcome={backendOutcome} testId="backend" />}
      </section>

      <WorkerBridgeCard bridge={worker} />

      <section className="card" aria-labelledby="events-title">
        <div className="card-header">
          <h2 id="events-title">Event Channel</h2>
        </div>
        <div className="actions">
          <button type="button" onClick={sendTestEvent}>
            Send Test Event
          </button>
        </div>
        <ul className="event-list" data-testid="event-list">
          {echoes.map((echo, i) => (
            <li key={i} data-testid="event-item">
              Received {ECHO_EVENT} #{echo.count}
              {echo.sentAt && <span className="muted"> · sent {echo.sentAt}</span>}
            </li>
          ))}
        </ul>
      </section>

      <section className="card" aria-labelledby="logs-title">
        <div className="card-header">
          <h2 id="logs-title">Live Debug Logs</h2>
          <button type="button" className="secondary" onClick={clearLogs}>
            Clear
          </button>
        </div>
        {lines.length === 0 ? (
          <p className="muted">No logs yet. Run some tests above...</p>
        ) : (
          <ol className="log" data-testid="log-lines">
            {lines.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ol>
        )}
      </section>

      <section className="card" aria-labelledby="summary-title">
        <div className="card-header">
          <h2 id="summary-title">System Status Summary</h2>
        </div>
        <div className="actions" data-testid="status-summary">
          <span>
            Backend: <StatusBadge status={backendStatus} testId="summary-backend" />
          </span>
          <span>
            Worker Bridge: <StatusBadge status={worker.status} testId="summary-worker" />
          </span>
        </div>
      </section>
    </main>
  );
}
