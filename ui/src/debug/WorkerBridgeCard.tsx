import { OutcomeView, StatusBadge, StatusIcon } from './ProbeStatus';
import type { WorkerBridge } from './useWorkerBridge';

export function WorkerBridgeCard({ bridge }: { bridge: WorkerBridge }) {
  return (
    <section className="card" aria-labelledby="worker-title">
      <div className="card-header">
        <h2 id="worker-title">
          <StatusIcon status={bridge.status} /> Worker Bridge
        </h2>
        <StatusBadge status={bridge.status} testId="worker-status" />
      </div>
      <div className="actions">
        <button type="button" onClick={bridge.checkStatus} disabled={bridge.status === 'testing'}>
          Status
        </button>
        <button type="button" onClick={bridge.start}>
          Start
        </button>
        <button type="button" onClick={bridge.ping}>
          Ping
        </button>
        <button type="button" className="secondary" onClick={bridge.stop}>
          Stop
        </button>
        <button type="button" onClick={bridge.sdkStatus}>
          Test SDK Status
        </button>
      </div>
      <OutcomeView outcome={bridge.outcome} testId="worker" />
    </section>
  );
}
