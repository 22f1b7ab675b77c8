import { useMemo } from 'react';
import { UNTRACKED, answerFailure, commandApi, commandResult } from '../../app/commandApi';
import { useAppDispatch } from '../../app/hooks';

export interface ToolCallDecisions {
  /** Resolves once the worker took the decision; rejects with an Error whose text is the failure. */
  approve(approvalId: string): Promise<void>;
  reject(approvalId: string): Promise<void>;
}

/** Approving and rejecting a paused tool call in the name of `actorId`. */
export function useToolCallDecisions(actorId: string | null): ToolCallDecisions {
  const dispatch = useAppDispatch();
  return useMemo(() => {
    const decide = async (endpoint: 'approveToolCall' | 'rejectToolCall', approvalId: string) => {
      let answer: unknown;
      try {
        answer = await commandResult(dispatch(commandApi.endpoints[endpoint].initiate({ approvalId, actorId }, UNTRACKED)));
      } catch (err) {
        throw err instanceof Error ? err : new Error(String(err));
      }
      const failure = answerFailure(answer);
      if (failure !== null) throw new Error(failure);
    };
    return {
      approve: (approvalId) => decide('approveToolCall', approvalId),
      reject: (approvalId) => decide('rejectToolCall', approvalId),
    };
  }, [dispatch, actorId]);
}
