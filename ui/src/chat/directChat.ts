// The rules of the direct chat page that do not depend on React: what goes to
// the shell, how a reply is revealed, what an error reads like, and when a
// reply leads to an investigation.
import { errorText, isWorkerFailure } from '../platform';
import type { LLMSettings } from '../settings';

export const GREETING =
  "Hello! I'm Agent Tavrisel, your AI-powered DevOps assistant. How can I help you today?";
export const SETTINGS_HINT = 'Please check your API key in Settings.';
export const STOPPED_NOTE = '*Response stopped by user*';

/** Pause between two revealed words. */
export const REVEAL_STEP_MS = 30;
/** How long the stop button stays disabled after a stop. */
export const STOPPING_MS = 1000;

export interface ChatCallArgs extends Record<string, unknown> {
  message: string;
  provider: string;
  settings: { api_key: string; model: string; temperature: number; max_tokens: number };
}

/** The arguments of `chat_with_llm`; an unset provider means Anthropic. */
export function chatCallArgs(message: string, settings: LLMSettings): ChatCallArgs {
  return {
    message,
    provider: settings.provider || 'anthropic',
    settings: {
      api_key: settings.apiKey,
      model: settings.model,
      temperature: settings.temperature,
      max_tokens: settings.maxTokens,
    },
  };
}

/** The assistant message's text when the call failed. */
export function chatErrorContent(err: unknown): string {
  const cause = errorText(err);
  // No setting is to blame when the Worker itself stopped or is unreachable.
  return isWorkerFailure(cause) ? `Error: ${cause}` : `Error: ${cause}\n\n${SETTINGS_HINT}`;
}

/** The assistant message's text after the user stopped it. */
export function stoppedContent(content: string): string {
  return `${content}\n\n${STOPPED_NOTE}`;
}

const MENTION = /investigation[_\s]?id[:\s]+([a-z0-9-]+)/i;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * The investigation a reply names ("Investigation ID: <id>"), or null. Only an
 * id shaped like a UUID counts: model text never sends the page to an
 * address it made up.
 */
export function investigationIdInReply(reply: string): string | null {
  const id = MENTION.exec(reply)?.[1];
  return id && UUID.test(id) ? id : null;
}

export interface RevealSteps {
  /** Whether the reply was stopped; checked before each step. */
  stopped: () => boolean;
  show: (content: string, streaming: boolean) => void;
  wait: (ms: number) => Promise<void>;
}

/**
 * Shows the reply one word more at a time (words are split at single
 * spaces), then once more as finished. Nothing is shown once stopped.
 */
export async function revealReply(reply: string, { stopped, show, wait }: RevealSteps): Promise<void> {
  const words = reply.split(' ');
  let revealed = '';
  for (let i = 0; i < words.length; i++) {
    if (stopped()) break;
    revealed = words.slice(0, i + 1).join(' ');
    show(revealed, i < words.length - 1);
    await wait(REVEAL_STEP_MS);
  }
  if (!stopped()) show(revealed || reply, false);
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
