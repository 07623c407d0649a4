// Which side panels of the main window are shown.
import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

export interface PanelState {
  showEffects: boolean;
  showTargetList: boolean;
  setShowEffects(show: boolean): void;
  toggleShowEffects(): void;
  setShowTargetList(show: boolean): void;
}

export const panelStore = createStore<PanelState>()((set) => ({
  showEffects: true,
  showTargetList: true,
  setShowEffects: (showEffects) => set({ showEffects }),
  toggleShowEffects: () => set((state) => ({ showEffects: !state.showEffects })),
  setShowTargetList: (showTargetList) => set({ showTargetList }),
}));

export function usePanelStore<T>(selector: (state: PanelState) => T): T {
  return useStore(panelStore, selector);
}
