// A control card's body, shown while the card is open: its targets, and the zone that takes dropped rows.
import { useDroppable } from "@dnd-kit/core";
import { memo } from "react";
import type { Control, ControlTargetKind } from "@/shared/bridge";
import { cn, FramePanel } from "@/shared/kit";
import { targetsZoneId, useRowDropHighlight } from "../dnd/rowDropTarget";
import { TargetRow } from "./TargetRow";

export interface TargetActions {
  onRemoveTarget: (controlId: string, resolumeId: number) => void;
  onReapplyTarget: (controlId: string, kind: ControlTargetKind, resolumeId: number) => void;
  isReapplyingTarget: (controlId: string, resolumeId: number) => boolean;
}

type BodyProps = { control: Control } & TargetActions;

// The body takes rows while open; its highlight and the frame's come and go without drawing its rows again.
export function ControlCardBody({ missing, ...props }: BodyProps & { missing: boolean }) {
  const { control } = props;
  const { setNodeRef } = useDroppable({ id: targetsZoneId(control.id), data: { type: "control-targets", controlId: control.id } });
  const highlighted = useRowDropHighlight(control);
  return (
    <FramePanel
      ref={setNodeRef}
      data-drop-highlight={highlighted || undefined}
      className={cn("rounded-t-none border-t-0 bg-card p-2", missing && "border-destructive/50")}
    >
      <BodyTargets {...props} />
    </FramePanel>
  );
}

const BodyTargets = memo(function BodyTargets({ control, onRemoveTarget, onReapplyTarget, isReapplyingTarget }: BodyProps) {
  if (control.targets.length === 0) {
    return (
      <div className="flex h-[42px] items-center justify-center rounded-md border border-dashed text-xs text-muted-foreground">
        Drop targets here
      </div>
    );
  }
  return (
    <div role="list" className="flex flex-col gap-1">
      {control.targets.map((target) => (
        <TargetRow
          key={`${target.kind}:${target.resolume_id}`}
          target={target}
          isReapplying={isReapplyingTarget(control.id, target.resolume_id)}
          onRemove={() => onRemoveTarget(control.id, target.resolume_id)}
          onReapply={() => onReapplyTarget(control.id, target.kind, target.resolume_id)}
        />
      ))}
    </div>
  );
});
