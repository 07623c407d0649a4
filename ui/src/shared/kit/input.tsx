// Text inputs of the kit: one line, and the multi-line area.
import type { ComponentProps } from "react";
import { cn } from "./cn";

const fieldLook =
  "w-full min-w-0 rounded-lg border border-input bg-input/30 px-2.5 text-sm text-foreground outline-none transition-colors placeholder:text-muted-foreground disabled:cursor-not-allowed disabled:bg-input/80 disabled:opacity-50 focus-visible:border-ring focus-visible:ring-3 focus-visible:ring-ring/50 aria-invalid:border-destructive aria-invalid:ring-3 aria-invalid:ring-destructive/40";

export function Input({ className, type = "text", ...props }: ComponentProps<"input">) {
  return <input data-slot="input" type={type} className={cn(fieldLook, "h-8 py-1", className)} {...props} />;
}

export function Textarea({ className, fixed = false, ...props }: ComponentProps<"textarea"> & { fixed?: boolean }) {
  return (
    <textarea
      data-slot="textarea"
      className={cn(fieldLook, "min-h-16 py-2", fixed ? "field-sizing-fixed resize-none" : "field-sizing-content", className)}
      {...props}
    />
  );
}
