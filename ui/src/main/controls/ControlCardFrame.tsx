// A control card's frame, tinted by its targets and lit with its body while a row is dragged over it.
import type { ReactNode } from "react";
import type { Control } from "@/shared/bridge";
import { cn, Frame } from "@/shared/kit";
import { useRowDropHighlight } from "../dnd/rowDropTarget";

// It draws alone: what it holds is given ready-made by the card.
export function ControlCardFrame({ control, missing, children }: { control: Control; missing: boolean; children: ReactNode }) {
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
