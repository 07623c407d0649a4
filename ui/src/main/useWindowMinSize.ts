// Keeps the window's minimum size wide enough for the panels that are shown.
import { useEffect } from "react";
import { isInHost, setWindowMinSize } from "@/shared/bridge";
import { usePanelStore } from "@/shared/stores";

const PANEL_WIDTH = 300;
const GAP = 16;
const PAGE_PADDING = 16;
const MIN_HEIGHT = 500;

export function minWindowWidth(showTargetList: boolean, showEffects: boolean): number {
  const panels = 1 + (showTargetList ? 1 : 0) + (showEffects ? 1 : 0);
  return 2 * PAGE_PADDING + PANEL_WIDTH * panels + GAP * (panels - 1);
}

export function useWindowMinSize(): void {
  const showTargetList = usePanelStore((state) => state.showTargetList);
  const showEffects = usePanelStore((state) => state.showEffects);
  useEffect(() => {
    if (!isInHost()) return;
    void setWindowMinSize(minWindowWidth(showTargetList, showEffects), MIN_HEIGHT);
  }, [showTargetList, showEffects]);
}
