// The Control list's frame, shared with the empty frame the page draws before the list has loaded.
export const controlListFrameClass =
  "flex min-h-0 min-w-[300px] flex-1 flex-col rounded-xl bg-card p-1 ring-1 ring-foreground/10";
