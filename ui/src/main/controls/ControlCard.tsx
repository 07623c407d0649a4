// One Control as a card: a collapsible frame whose head is the drag handle and whose body takes drops.
import { useDraggable, useDroppable, type DraggableAttributes, type DraggableSyntheticListeners } from "@dnd-kit/core";
import { CSS, useCombinedRefs } from "@dnd-kit/utilities";
import { memo, useLayoutEffect, useMemo, useState } from "react";
import type { Control } from "@/shared/bridge";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/shared/kit/collapsible";
import { everyCard, useCardSlide } from "../dnd/cardDropTarget";
import type { ControlDragData } from "../dnd/dragData";
import { ControlCardBody, type TargetActions } from "./ControlCardBody";
import { ControlCardFrame } from "./ControlCardFrame";
import { ControlCardHeader } from "./ControlCardHeader";
import { ControlCardMenu } from "./ControlCardMenu";
import { useRenameEditor } from "./RenameInput";
import { isTargetMissing, isTargetPending } from "./targets";

export interface ControlCardProps extends TargetActions {
  control: Control;
  onDelete: (controlId: string) => void;
}

interface DragHandle {
  setActivatorNodeRef: (element: HTMLElement | null) => void;
  attributes: DraggableAttributes;
  listeners: DraggableSyntheticListeners;
}

// The shell redraws when the card under a dragged card changes only if its own slide does; the card inside only
// when its own props change.
function ControlCardShell(props: ControlCardProps) {
  const { control } = props;
  const data = useMemo<ControlDragData>(() => ({ type: "control", controlId: control.id, name: control.name }), [control.id, control.name]);
  const drop = useDroppable({ id: control.id, data, resizeObserverConfig: { updateMeasurementsFor: everyCard } });
  const { setNodeRef, setActivatorNodeRef, attributes, listeners, isDragging } = useDraggable({ id: control.id, data });
  const { shift, transition } = useCardSlide(control.id);
  return (
    <div
      ref={useCombinedRefs(drop.setNodeRef, setNodeRef)}
      data-slot="control-card-wrapper"
      data-control-id={control.id}
      className="p-1"
      style={{
        transform: shift ? CSS.Translate.toString({ x: 0, y: shift, scaleX: 1, scaleY: 1 }) : undefined,
        transition,
        opacity: isDragging ? 0.5 : undefined,
      }}
    >
      <CollapsibleCard {...props} setActivatorNodeRef={setActivatorNodeRef} attributes={attributes} listeners={listeners} />
    </div>
  );
}

const CollapsibleCard = memo(function CollapsibleCard({
  control,
  onDelete,
  onRemoveTarget,
  onReapplyTarget,
  isReapplyingTarget,
  setActivatorNodeRef,
  attributes,
  listeners,
}: ControlCardProps & DragHandle) {
  const [open, setOpen] = useState(false);
  // Base UI's panel costs more than the rest of a closed card, so it is built when the card first opens: built
  // closed, then opened before the page is drawn, as if it had been there all along.
  const [panelBuilt, setPanelBuilt] = useState(false);
  const onOpenChange = (next: boolean) => (next && !panelBuilt ? setPanelBuilt(true) : setOpen(next));
  useLayoutEffect(() => {
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the second render is the point: Base UI sees a closed panel open
    if (panelBuilt) setOpen(true);
  }, [panelBuilt]);
  const rename = useRenameEditor(control);

  const missing = control.targets.some(isTargetMissing);
  const busy = control.targets.some((t) => isTargetPending(t) || isReapplyingTarget(control.id, t.resolume_id));

  return (
    <Collapsible open={open} onOpenChange={onOpenChange} className="group/card">
      <ControlCardFrame control={control} missing={missing}>
        <CollapsibleTrigger
          nativeButton={false}
          render={<div />}
          ref={setActivatorNodeRef}
          {...attributes}
          {...listeners}
          aria-roledescription={undefined}
          className="flex w-full cursor-pointer items-center px-2 py-1 outline-none"
        >
          <ControlCardHeader
            name={control.name}
            hoverable
            editingSlot={rename.input}
            trailing={<ControlCardMenu control={control} busy={busy} onRename={rename.start} onDelete={() => onDelete(control.id)} />}
          />
        </CollapsibleTrigger>
        {panelBuilt && (
          <CollapsibleContent>
            <ControlCardBody
              control={control}
              missing={missing}
              onRemoveTarget={onRemoveTarget}
              onReapplyTarget={onReapplyTarget}
              isReapplyingTarget={isReapplyingTarget}
            />
          </CollapsibleContent>
        )}
      </ControlCardFrame>
    </Collapsible>
  );
});

function sameReapplying(prev: ControlCardProps, next: ControlCardProps): boolean {
  if (prev.isReapplyingTarget === next.isReapplyingTarget) return true;
  return next.control.targets.every(
    (t) => prev.isReapplyingTarget(prev.control.id, t.resolume_id) === next.isReapplyingTarget(next.control.id, t.resolume_id),
  );
}

export const ControlCard = memo(
  ControlCardShell,
  (prev, next) =>
    prev.control === next.control &&
    prev.onDelete === next.onDelete &&
    prev.onRemoveTarget === next.onRemoveTarget &&
    prev.onReapplyTarget === next.onReapplyTarget &&
    sameReapplying(prev, next),
);
