// Stream frames recorded from real agent runs (ui/scripts/record-investigation-frames.mjs).
import approvalPause from './approval-pause.json';
import approvedResume from './approved-resume.json';
import followUpApproval from './follow-up-approval.json';
import plainAnswer from './plain-answer.json';
import providerError from './provider-error.json';
import rejectedResume from './rejected-resume.json';
import rejectionPause from './rejection-pause.json';
import toolLoop from './tool-loop.json';

export const frames = {
  approvalPause,
  approvedResume,
  followUpApproval,
  plainAnswer,
  providerError,
  rejectedResume,
  rejectionPause,
  toolLoop,
} satisfies Record<string, string[]>;

export type Event = Record<string, unknown> & { type: string };

export const eventOf = (frame: string): Event => JSON.parse(frame.slice(6)) as Event;

/** The frames with the first frame of type `move` placed right before the first of type `before`. */
export function moveBefore(list: string[], move: string, before: string): string[] {
  const from = list.findIndex((frame) => eventOf(frame).type === move);
  const rest = list.filter((_, index) => index !== from);
  const to = rest.findIndex((frame) => eventOf(frame).type === before);
  return [...rest.slice(0, to), list[from], ...rest.slice(to)];
}

/** The frames with every event of type `type` changed by `change`. */
export function rewrite(list: string[], type: string, change: (event: Event) => Event): string[] {
  return list.map((frame) => (eventOf(frame).type === type ? `data: ${JSON.stringify(change(eventOf(frame)))}\n\n` : frame));
}
