// The open card body a dragged composition row would drop on, kept apart from dnd-kit's `over`. A new `over` redraws
// every sortable card in the list, and a row never moves them: only the card whose body gains or loses the
// highlight should draw again.
import type { UniqueIdentifier } from "@dnd-kit/core";
import { useCallback, useSyncExternalStore } from "react";
import type { Control } from "@/shared/bridge";
import type { DragData, TargetDragData } from "./dragData";
import { createDragStore } from "./dragStore";

export interface RowDropTarget {
  id: UniqueIdentifier;
  data: DragData | undefined;
  row: TargetDragData;
}

const store = createDragStore<RowDropTarget | null>(null);

export function setRowDropTarget(next: RowDropTarget | null): void {
  if ((next?.id ?? null) === (store.found()?.id ?? null)) return;
  store.set(next);
}

// The target the row drops on, at the end of the drag; the highlight goes at once.
export function takeRowDropTarget(): RowDropTarget | null {
  const target = store.found();
  store.setNow(null);
  return target;
}

export const targetsZoneId = (controlId: string) => `control-targets:${controlId}`;

// Lit while a composition row that this Control does not have yet is over its body. Only the cards whose answer
// changes draw again.
export function useRowDropHighlight(control: Control): boolean {
  const { id, targets } = control;
  const lit = useCallback(() => {
    const shown = store.shown();
    const row = shown?.id === targetsZoneId(id) ? shown.row : null;
    return row !== null && !targets.some((t) => t.kind === row.kind && t.resolume_id === row.resolume_id);
  }, [id, targets]);
  return useSyncExternalStore(store.subscribe, lit, lit);
}
