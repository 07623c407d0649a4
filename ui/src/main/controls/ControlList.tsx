// The first panel: every Control as a card, sortable, with the delete, remove and reapply flows.
import { useCallback, useLayoutEffect, useRef, useState } from "react";
import { invokeCommand, type Control, type ControlTargetKind } from "@/shared/bridge";
import { ScrollArea } from "@/shared/kit/scroll-area";
import { controlsStore, useControlsStore } from "@/shared/stores";
import { setCardOrder } from "../dnd/cardDropTarget";
import { ControlCard } from "./ControlCard";
import { controlListFrameClass } from "./listFrame";
import { canReapplyKind, reapplyKey } from "./targets";

async function deleteControl(controlId: string) {
  try {
    await invokeCommand("delete_control", { controlId });
    controlsStore.getState().removeControl(controlId);
  } catch (error) {
    console.error("Failed to delete control:", error);
  }
}

async function removeTarget(controlId: string, targetResolumeId: number) {
  try {
    const mark = controlsStore.getState().markCall();
    const control = await invokeCommand("remove_target_from_control", { controlId, targetResolumeId });
    controlsStore.getState().applyControlAnswer(control, mark);
  } catch (error) {
    console.error("Failed to remove target:", error);
  }
}

// Reapplies under way; a second click on the same target while one runs does nothing.
function useReapply() {
  const running = useRef(new Set<string>());
  const [reapplying, setReapplying] = useState<ReadonlySet<string>>(() => new Set());
  const sync = () => setReapplying(new Set(running.current));

  const onReapplyTarget = useCallback(async (controlId: string, kind: ControlTargetKind, resolumeId: number) => {
    if (!canReapplyKind(kind)) return;
    const key = reapplyKey(controlId, resolumeId);
    if (running.current.has(key)) return;
    running.current.add(key);
    sync();
    try {
      const mark = controlsStore.getState().markCall();
      const control = await invokeCommand("add_target_to_control", { controlId, target: { kind, resolume_id: resolumeId } });
      controlsStore.getState().applyControlAnswer(control, mark);
    } catch (error) {
      console.error("Failed to reapply target:", error);
    } finally {
      running.current.delete(key);
      sync();
    }
  }, []);

  const isReapplyingTarget = useCallback(
    (controlId: string, resolumeId: number) => reapplying.has(reapplyKey(controlId, resolumeId)),
    [reapplying],
  );
  return { onReapplyTarget, isReapplyingTarget };
}

// The ids stay the same array while their order is unchanged: a card drag then keeps its rects in order.
function useSameIds(controls: Control[]): string[] {
  const [ids, setIds] = useState<string[]>(() => controls.map((c) => c.id));
  const same = ids.length === controls.length && controls.every((c, i) => c.id === ids[i]);
  if (!same) {
    const next = controls.map((c) => c.id);
    setIds(next);
    return next;
  }
  return ids;
}

export function ControlList() {
  const controls = useControlsStore((state) => state.renderableControls);
  const ids = useSameIds(controls);
  useLayoutEffect(() => setCardOrder(ids), [ids]);
  const { onReapplyTarget, isReapplyingTarget } = useReapply();

  const onDelete = useCallback((controlId: string) => void deleteControl(controlId), []);
  const onRemoveTarget = useCallback((controlId: string, resolumeId: number) => void removeTarget(controlId, resolumeId), []);
  const onReapply = useCallback(
    (controlId: string, kind: ControlTargetKind, resolumeId: number) => void onReapplyTarget(controlId, kind, resolumeId),
    [onReapplyTarget],
  );

  return (
    <section aria-label="Controls" className={controlListFrameClass}>
      {controls.length === 0 ? (
        <div className="flex flex-1 items-center justify-center text-sm text-muted-foreground">Double-click an effect to add</div>
      ) : (
        <ScrollArea className="flex-1" hideScrollbar>
          {controls.map((control) => (
            <ControlCard
              key={control.id}
              control={control}
              onDelete={onDelete}
              onRemoveTarget={onRemoveTarget}
              onReapplyTarget={onReapply}
              isReapplyingTarget={isReapplyingTarget}
            />
          ))}
        </ScrollArea>
      )}
    </section>
  );
}
