// The open card body a dragged composition row would drop on, kept apart from dnd-kit's `over`. A new `over` redraws
// every sortable card in the list, and a row never moves them: only the card whose body gains or loses the
// highlight should draw again.
import type { UniqueIdentifier } from "@dnd-kit/core";
import { useCallback, useSyncExternalStore } from "react";
import type { Control } from "@/shared/bridge";
import type { DragData, TargetDragData } from "./dragData";

export interface RowDropTarget {
  id: UniqueIdentifier;
  data: DragData | undefined;
  row: TargetDragData;
}

// The latest target found, and the one the cards were told of.
let found: RowDropTarget | null = null;
let shown: RowDropTarget | null = null;
let telling = false;
const listeners = new Set<() => void>();

function tell() {
  telling = false;
  if (shown === found) return;
  shown = found;
  for (const listener of listeners) listener();
}

// The target is found while dnd-kit draws the move; the cards hear of it once that drawing is done, still within
// the pointer's event: a store that changes in the middle of a render makes React draw from a torn state.
export function setRowDropTarget(next: RowDropTarget | null): void {
  if ((next?.id ?? null) === (found?.id ?? null)) return;
  found = next;
  if (telling) return;
  telling = true;
  queueMicrotask(tell);
}

// The target the row drops on, at the end of the drag; the highlight goes at once.
export function takeRowDropTarget(): RowDropTarget | null {
  const target = found;
  found = null;
  tell();
  return target;
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}

export const targetsZoneId = (controlId: string) => `control-targets:${controlId}`;

// Lit while a composition row that this Control does not have yet is over its body. Only the cards whose answer
// changes draw again.
export function useRowDropHighlight(control: Control): boolean {
  const { id, targets } = control;
  const lit = useCallback(() => {
    const row = shown?.id === targetsZoneId(id) ? shown.row : null;
    return row !== null && !targets.some((t) => t.kind === row.kind && t.resolume_id === row.resolume_id);
  }, [id, targets]);
  return useSyncExternalStore(subscribe, lit, lit);
}
