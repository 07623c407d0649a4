// Scroll area of the kit: a viewport with thin scroll bars that show while hovered or scrolled.
import { ScrollArea as BaseScrollArea } from "@base-ui/react/scroll-area";
import type { ComponentProps, Ref } from "react";
import { cn } from "./cn";

export function ScrollArea({
  className,
  children,
  viewportRef,
  viewportClassName,
  viewportProps,
  hideScrollbar = false,
  ...props
}: ComponentProps<typeof BaseScrollArea.Root> & {
  viewportRef?: Ref<HTMLDivElement>;
  viewportClassName?: string;
  viewportProps?: ComponentProps<typeof BaseScrollArea.Viewport>;
  hideScrollbar?: boolean;
}) {
  // With no bar to draw there is nothing to measure: a plain scrolling box, cheap with hundreds of children.
  if (hideScrollbar) {
    return (
      <div data-slot="scroll-area" className={cn("relative min-h-0 overflow-hidden", className)}>
        <div
          data-slot="scroll-area-viewport"
          ref={viewportRef}
          className={cn("size-full overflow-auto overscroll-contain rounded-[inherit] outline-none [scrollbar-width:none]", viewportClassName)}
        >
          {children}
        </div>
      </div>
    );
  }
  return (
    <BaseScrollArea.Root data-slot="scroll-area" className={cn("relative min-h-0 overflow-hidden", className)} {...props}>
      <BaseScrollArea.Viewport
        data-slot="scroll-area-viewport"
        ref={viewportRef}
        className={cn("size-full overscroll-contain rounded-[inherit] outline-none", viewportClassName)}
        {...viewportProps}
      >
        {children}
      </BaseScrollArea.Viewport>
      <ScrollBar />
    </BaseScrollArea.Root>
  );
}

export function ScrollBar({
  className,
  orientation = "vertical",
  ...props
}: ComponentProps<typeof BaseScrollArea.Scrollbar>) {
  return (
    <BaseScrollArea.Scrollbar
      data-slot="scroll-area-scrollbar"
      orientation={orientation}
      className={cn(
        "flex touch-none p-px opacity-0 transition-opacity select-none data-[hovering]:opacity-100 data-[scrolling]:opacity-100",
        orientation === "vertical" ? "h-full w-2.5 border-l border-l-transparent" : "h-2.5 flex-col border-t border-t-transparent",
        className,
      )}
      {...props}
    >
      <BaseScrollArea.Thumb data-slot="scroll-area-thumb" className="relative flex-1 rounded-full bg-border" />
    </BaseScrollArea.Scrollbar>
  );
}
