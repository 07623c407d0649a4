// The host's latest snapshot of an incoming composition broadcast.
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { createStore } from "zustand/vanilla";
import type { BroadcastUiState } from "../bridge";
import { createEventRevisions, type CallMark } from "./eventRevisions";

export interface BroadcastStoreState {
  state: BroadcastUiState;
  // What the host's events say, the reset on a lost connection among them.
  setState(snapshot: BroadcastUiState): void;
  reset(): void;
  markCall(): CallMark;
  // An answer's snapshot: dropped when an event changed the state since the mark, or when its session is older.
  applySnapshot(snapshot: BroadcastUiState, mark: CallMark): void;
}

export const initialBroadcastState: BroadcastUiState = {
  phase: "idle",
  is_receiving: false,
  is_processing: false,
  receive_started_at_ms: null,
  processing_started_at_ms: null,
  active_broadcast_id: null,
  session_gen: 0,
};

const revisions = createEventRevisions();

export const broadcastStore = createStore<BroadcastStoreState>()((set, get) => ({
  state: initialBroadcastState,
  setState(snapshot) {
    revisions.bump();
    set({ state: snapshot });
  },
  reset() {
    revisions.bump();
    set({ state: initialBroadcastState });
  },
  markCall: () => revisions.mark(),
  applySnapshot(snapshot, mark) {
    if (mark.unchanged() && snapshot.session_gen >= get().state.session_gen) set({ state: snapshot });
  },
}));

export function useBroadcastStore<T>(selector: (state: BroadcastStoreState) => T): T {
  return useStore(broadcastStore, selector);
}

export function useBroadcastView() {
  return useStore(
    broadcastStore,
    useShallow(({ state }) => ({
      phase: state.phase,
      isReceiving: state.is_receiving,
      isApplying: state.is_processing,
      receiveStartedAtMs: state.receive_started_at_ms,
      processingStartedAtMs: state.processing_started_at_ms,
      activeBroadcastId: state.active_broadcast_id,
      sessionGen: state.session_gen,
    })),
  );
}
