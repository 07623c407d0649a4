// Resolume's catalogue of video effects, each URI once.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { invokeCommand, type EffectDefinition } from "../bridge";
import { connectionStore } from "./connectionStore";

export interface EffectsState {
  availableEffects: EffectDefinition[];
  fetchAvailableEffects(): Promise<void>;
  clearAvailableEffects(): void;
}

export const effectsStore = createStore<EffectsState>()((set) => ({
  availableEffects: [],

  async fetchAvailableEffects() {
    const epoch = connectionStore.getState().connectionEpoch;
    const effects = await invokeCommand("get_available_effects");
    if (epoch !== connectionStore.getState().connectionEpoch) return;
    const seen = new Set<string>();
    const unique = effects.filter((effect) => !seen.has(effect.uri) && (seen.add(effect.uri), true));
    set({ availableEffects: unique });
  },

  clearAvailableEffects: () => set({ availableEffects: [] }),
}));

export function useEffectsStore<T>(selector: (state: EffectsState) => T): T {
  return useStore(effectsStore, selector);
}
