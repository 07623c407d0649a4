// The composition tree that the composition browser shows.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { invokeCommand, type CompositionTree } from "../bridge";
import { errorText } from "../text";
import { connectionStore } from "./connectionStore";

export interface TargetData {
  compositionTree: CompositionTree | null;
  isLoading: boolean;
  error: string | null;
}

export interface TargetState extends TargetData {
  fetchCompositionTree(): Promise<void>;
  refreshTree(): Promise<void>;
  clearCompositionTree(): void;
}

export const initialTargetData: TargetData = { compositionTree: null, isLoading: false, error: null };

const currentEpoch = () => connectionStore.getState().connectionEpoch;

export const targetStore = createStore<TargetState>()((set) => ({
  ...initialTargetData,

  async fetchCompositionTree() {
    const epoch = currentEpoch();
    set({ isLoading: true, error: null });
    try {
      await invokeCommand("refresh_composition");
      const tree = await invokeCommand("get_composition_tree");
      if (epoch !== currentEpoch()) return;
      set({ compositionTree: tree, isLoading: false });
    } catch (error) {
      if (epoch !== currentEpoch()) return;
      set({ error: errorText(error), isLoading: false });
    }
  },

  async refreshTree() {
    const epoch = currentEpoch();
    try {
      const tree = await invokeCommand("get_composition_tree");
      if (epoch !== currentEpoch()) return;
      set({ compositionTree: tree });
    } catch (error) {
      if (epoch !== currentEpoch()) return;
      console.error("[targetStore] refreshTree failed:", error);
    }
  },

  clearCompositionTree: () => set({ compositionTree: null, error: null }),
}));

export function useTargetStore<T>(selector: (state: TargetState) => T): T {
  return useStore(targetStore, selector);
}
