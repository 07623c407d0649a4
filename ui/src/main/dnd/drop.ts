// What a drop does: a row dropped on an opened card becomes a pending target, a card dropped on a card moves.
import { invokeCommand, type ControlTarget } from "@/shared/bridge";
import { controlsStore, pendingTargetAddKey } from "@/shared/stores";
import type { DragData, TargetDragData } from "./dragData";

export async function dropTargetOnControl(controlId: string, row: TargetDragData): Promise<void> {
  if (row.kind === "composition") return;
  const store = controlsStore.getState();
  const key = pendingTargetAddKey(controlId, row.kind, row.resolume_id);
  if (store.hasPendingTargetAdd(key)) return;
  const shown = store.getRenderableControl(controlId);
  if (shown?.targets.some((t) => t.kind === row.kind && t.resolume_id === row.resolume_id)) {
    console.warn(`Target ${row.kind}:${row.resolume_id} already exists on control ${controlId}`);
    return;
  }
  const staged: ControlTarget = {
    kind: row.kind,
    resolume_id: row.resolume_id,
    effect_instance_id: null,
    name: row.name ?? "",
    status: "pending_add",
  };
  store.stagePendingTargetAdd(key, controlId, staged);
  try {
    const mark = store.markCall();
    const control = await invokeCommand("add_target_to_control", {
      controlId,
      target: { kind: row.kind, resolume_id: row.resolume_id },
    });
    controlsStore.getState().resolvePendingTargetAdd(key, control, mark);
  } catch (error) {
    controlsStore.getState().rejectPendingTargetAdd(key);
    console.error("Failed to add target to control:", error);
  }
}

export function moveControl(draggedId: string, overId: string): void {
  const { controls, reorderControl } = controlsStore.getState();
  const from = controls.findIndex((c) => c.id === draggedId);
  const to = controls.findIndex((c) => c.id === overId);
  if (from === -1 || to === -1 || from === to) return;
  reorderControl(draggedId, to).catch(() => {});
}

export function handleDrop(active: { id: string | number; data?: DragData }, over: { id: string | number; data?: DragData } | null): void {
  if (!over || !active.data || !over.data) return;
  if (active.data.type === "control" && over.data.type === "control") {
    moveControl(String(active.id), String(over.id));
  } else if (active.data.type === "target" && over.data.type === "control-targets") {
    void dropTargetOnControl(over.data.controlId, active.data);
  }
}
