// The head of a control card: chevron, name or rename input, and the menu; also the card's drag overlay.
import { ArrowRight01Icon, MoreHorizontalIcon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import type { DraggableAttributes, DraggableSyntheticListeners } from "@dnd-kit/core";
import type { ReactNode } from "react";
import { Button, cn } from "@/shared/kit";

export interface DragHandleProps {
  ref: (element: HTMLElement | null) => void;
  attributes: DraggableAttributes;
  listeners: DraggableSyntheticListeners;
}

export function DisabledMenuButton() {
  return (
    <Button variant="outline" size="icon-xs" disabled aria-label="Control menu">
      <HugeiconsIcon icon={MoreHorizontalIcon} strokeWidth={2} />
    </Button>
  );
}

export function ControlCardHeader({
  name,
  trailing,
  editingSlot,
  hoverable = false,
  className,
}: {
  name: string;
  trailing?: ReactNode;
  editingSlot?: ReactNode;
  dragHandleProps?: DragHandleProps;
  hoverable?: boolean;
  className?: string;
}) {
  return (
    <div
      data-slot="control-card-header"
      className={cn("flex w-full min-w-0 items-center gap-2", hoverable && "flex-1 cursor-pointer", className)}
    >
      <HugeiconsIcon
        icon={ArrowRight01Icon}
        strokeWidth={2}
        className="size-4 shrink-0 text-muted-foreground transition-transform group-data-[open]/card:rotate-90"
        aria-hidden="true"
      />
      {editingSlot ?? <span className="min-w-0 flex-1 truncate text-sm font-medium">{name}</span>}
      {trailing ?? <DisabledMenuButton />}
    </div>
  );
}
