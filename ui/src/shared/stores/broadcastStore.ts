// The host's latest snapshot of an incoming composition broadcast.
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import { createStore } from "zustand/vanilla";
import type { BroadcastUiState } from "../bridge";

export interface BroadcastStoreState {
  state: BroadcastUiState;
  setState(snapshot: BroadcastUiState): void;
  reset(): void;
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

export const broadcastStore = createStore<BroadcastStoreState>()((set) => ({
  state: initialBroadcastState,
  setState: (snapshot) => set({ state: snapshot }),
  reset: () => set({ state: initialBroadcastState }),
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
