// Frame of the kit: a muted column holding panels, used for the control cards and their drag overlay.
import type { ComponentProps } from "react";
import { cn } from "./cn";

export type FrameSpacing = "xs" | "sm" | "default" | "lg";

const panelSpacing: Record<FrameSpacing, string> = {
  xs: "[--frame-pad:8px] [--frame-head-x:8px] [--frame-head-y:4px]",
  sm: "[--frame-pad:12px] [--frame-head-x:12px] [--frame-head-y:8px]",
  default: "[--frame-pad:16px] [--frame-head-x:16px] [--frame-head-y:12px]",
  lg: "[--frame-pad:20px] [--frame-head-x:20px] [--frame-head-y:16px]",
};

export function Frame({
  className,
  spacing = "default",
  stacked = false,
  dense = false,
  ...props
}: ComponentProps<"div"> & { spacing?: FrameSpacing; stacked?: boolean; dense?: boolean }) {
  return (
    <div
      data-slot="frame"
      data-stacked={stacked || undefined}
      data-dense={dense || undefined}
      className={cn(
        "group/frame flex flex-col rounded-xl border bg-muted/50",
        panelSpacing[spacing],
        dense ? "gap-0 p-0" : "gap-[3px] p-[3px]",
        stacked &&
          "gap-0 [&>[data-slot=frame-panel]:not(:first-child)]:rounded-t-none [&>[data-slot=frame-panel]:not(:first-child)]:border-t-0 [&>[data-slot=frame-panel]:not(:last-child)]:rounded-b-none",
        className,
      )}
      {...props}
    />
  );
}

export function FramePanel({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="frame-panel"
      className={cn("flex-1 rounded-lg border bg-card p-(--frame-pad) shadow-sm", className)}
      {...props}
    />
  );
}

export function FramePanelHeader({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      data-slot="frame-panel-header"
      className={cn("flex flex-col px-(--frame-head-x) py-(--frame-head-y)", className)}
      {...props}
    />
  );
}

export function FramePanelTitle({ className, ...props }: ComponentProps<"div">) {
  return <div data-slot="frame-panel-title" className={cn("text-sm font-semibold", className)} {...props} />;
}
