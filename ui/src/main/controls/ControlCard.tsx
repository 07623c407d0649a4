// One Control as a card: a collapsible frame whose head is the drag handle and whose body takes drops.
import { MoreHorizontalIcon, PencilEdit01Icon, RefreshIcon, Delete02Icon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import { useDraggable, useDroppable, type DraggableAttributes, type DraggableSyntheticListeners } from "@dnd-kit/core";
import { CSS, useCombinedRefs } from "@dnd-kit/utilities";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode, type SyntheticEvent } from "react";
import type { Control } from "@/shared/bridge";
import { Button, cn, Frame, FramePanel, Input } from "@/shared/kit";
import { Collapsible, CollapsibleContent, CollapsibleTrigger } from "@/shared/kit/collapsible";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/shared/kit/dropdown-menu";
import { controlsStore } from "@/shared/stores";
import { everyCard, useCardSlide } from "../dnd/cardDropTarget";
import type { ControlDragData } from "../dnd/dragData";
import { targetsZoneId, useRowDropHighlight } from "../dnd/rowDropTarget";
import { ControlCardHeader } from "./ControlCardHeader";
import { TargetRow } from "./TargetRow";
import { isTargetMissing, isTargetPending } from "./targets";

export interface ControlCardProps {
  control: Control;
  onDelete: (controlId: string) => void;
  onRemoveTarget: (controlId: string, resolumeId: number) => void;
  onReapplyTarget: (controlId: string, kind: Control["targets"][number]["kind"], resolumeId: number) => void;
  isReapplyingTarget: (controlId: string, resolumeId: number) => boolean;
}

const stop = (event: SyntheticEvent) => event.stopPropagation();

type BodyProps = { control: Control } & Pick<ControlCardProps, "onRemoveTarget" | "onReapplyTarget" | "isReapplyingTarget">;

// The body takes rows while open; its highlight and the frame's come and go without drawing its rows again.
function CardBody({ missing, ...props }: BodyProps & { missing: boolean }) {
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

// The frame is lit with its body. It draws alone: what it holds is given ready-made by the card.
function CardFrame({ control, missing, children }: { control: Control; missing: boolean; children: ReactNode }) {
  const highlighted = useRowDropHighlight(control);
  return (
    <Frame
      spacing="xs"
      stacked
      dense
      data-missing={missing || undefined}
      data-drop-highlight={highlighted || undefined}
      aria-label={control.name}
      className={cn(
        "transition-colors",
        missing
          ? "border-destructive/50 bg-destructive/10 data-[drop-highlight]:bg-destructive/20"
          : "bg-input/30 data-[drop-highlight]:bg-input/50",
      )}
    >
      {children}
    </Frame>
  );
}

function RenameInput({
  initial,
  onCommit,
  onCancel,
}: {
  initial: string;
  onCommit: (text: string) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    event.stopPropagation();
    if (event.key === "Enter") {
      event.preventDefault();
      onCommit(text);
    } else if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    }
  };
  return (
    <Input
      ref={input}
      aria-label="Control name"
      value={text}
      className="h-6 min-w-0 flex-1 px-1.5 text-sm"
      onChange={(event) => setText(event.target.value)}
      onKeyDown={onKeyDown}
      onBlur={() => onCommit(text)}
      onClick={stop}
      onPointerDown={stop}
      onKeyUp={stop}
    />
  );
}

function CardMenu({
  control,
  busy,
  onRename,
  onDelete,
}: {
  control: Control;
  busy: boolean;
  onRename: () => void;
  onDelete: () => void;
}) {
  const renaming = useRef(false);
  // The menu machinery is built on first use: five hundred idle menus would slow the list's first drawing.
  const [used, setUsed] = useState(false);
  const [open, setOpen] = useState(false);
  const icon = <HugeiconsIcon icon={MoreHorizontalIcon} strokeWidth={2} />;
  if (!used) {
    return (
      <span className="flex shrink-0" onClick={stop} onPointerDown={stop} onKeyDown={stop}>
        <Button
          variant="outline"
          size="icon-xs"
          aria-label="Control menu"
          aria-haspopup="menu"
          onClick={() => {
            setUsed(true);
            setOpen(true);
          }}
        >
          {icon}
        </Button>
      </span>
    );
  }
  return (
    // Presses and clicks on the menu, its portal included, stop here so the card neither toggles nor drags.
    <span className="flex shrink-0" onClick={stop} onPointerDown={stop} onKeyDown={stop}>
      <DropdownMenu open={open} onOpenChange={setOpen}>
        <DropdownMenuTrigger render={<Button variant="outline" size="icon-xs" aria-label="Control menu" />}>{icon}</DropdownMenuTrigger>
        <DropdownMenuContent align="start" finalFocus={() => !renaming.current}>
          <DropdownMenuItem
            onClick={() => {
              renaming.current = true;
              onRename();
            }}
          >
            <HugeiconsIcon icon={PencilEdit01Icon} strokeWidth={2} />
            Rename
          </DropdownMenuItem>
          <DropdownMenuItem disabled={busy} onClick={() => void controlsStore.getState().resetControl(control.id)}>
            <HugeiconsIcon icon={RefreshIcon} strokeWidth={2} />
            Reset
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuItem variant="destructive" disabled={busy} onClick={onDelete}>
            <HugeiconsIcon icon={Delete02Icon} strokeWidth={2} />
            Delete
          </DropdownMenuItem>
          <DropdownMenuSeparator />
          <DropdownMenuGroup>
            <DropdownMenuLabel
              className="max-w-40 truncate font-mono select-all"
              onPointerDown={(event) => {
                const selection = window.getSelection();
                selection?.selectAllChildren(event.currentTarget);
              }}
            >
              {control.id}
            </DropdownMenuLabel>
          </DropdownMenuGroup>
        </DropdownMenuContent>
      </DropdownMenu>
    </span>
  );
}

interface DragHandle {
  setActivatorNodeRef: (element: HTMLElement | null) => void;
  attributes: DraggableAttributes;
  listeners: DraggableSyntheticListeners;
}

// The shell redraws when the card under a dragged card changes only if its own slide does; the card inside only
// when its own props change.
function ControlCardView(props: ControlCardProps) {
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
      // Cards out of view skip style and layout; a long list then draws as fast as a short one.
      className="p-1 [contain-intrinsic-size:auto_42px] [content-visibility:auto]"
      style={{
        transform: shift ? CSS.Translate.toString({ x: 0, y: shift, scaleX: 1, scaleY: 1 }) : undefined,
        transition,
        opacity: isDragging ? 0.5 : undefined,
      }}
    >
      <CardContent {...props} setActivatorNodeRef={setActivatorNodeRef} attributes={attributes} listeners={listeners} />
    </div>
  );
}

const CardContent = memo(function CardContent({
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
  const [editing, setEditing] = useState(false);
  const skipCommit = useRef(false);

  const missing = control.targets.some(isTargetMissing);
  const busy = control.targets.some((t) => isTargetPending(t) || isReapplyingTarget(control.id, t.resolume_id));

  const startRename = () => {
    skipCommit.current = false;
    setEditing(true);
  };
  const commit = (text: string) => {
    if (skipCommit.current) {
      skipCommit.current = false;
      return;
    }
    if (!editing) return;
    const name = text.trim();
    if (name && name !== control.name) void controlsStore.getState().renameControl(control.id, name);
    setEditing(false);
  };
  // The blur that comes with the closing input is skipped.
  const cancel = () => {
    skipCommit.current = true;
    setEditing(false);
  };

  return (
      <Collapsible open={open} onOpenChange={onOpenChange} className="group/card">
        <CardFrame control={control} missing={missing}>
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
              editingSlot={
                editing ? <RenameInput initial={control.name} onCommit={commit} onCancel={cancel} /> : undefined
              }
              trailing={<CardMenu control={control} busy={busy} onRename={startRename} onDelete={() => onDelete(control.id)} />}
            />
          </CollapsibleTrigger>
          {panelBuilt && (
            <CollapsibleContent>
              <CardBody
                control={control}
                missing={missing}
                onRemoveTarget={onRemoveTarget}
                onReapplyTarget={onReapplyTarget}
                isReapplyingTarget={isReapplyingTarget}
              />
            </CollapsibleContent>
          )}
        </CardFrame>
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
  ControlCardView,
  (prev, next) =>
    prev.control === next.control &&
    prev.onDelete === next.onDelete &&
    prev.onRemoveTarget === next.onRemoveTarget &&
    prev.onReapplyTarget === next.onReapplyTarget &&
    sameReapplying(prev, next),
);

