// The page's notice area: bottom centre, dark, error notices in the library's error colours.
import type { CSSProperties } from "react";
import { Toaster as SonnerToaster } from "sonner";

const baseColours = {
  "--normal-bg": "var(--popover)",
  "--normal-text": "var(--popover-foreground)",
  "--normal-border": "var(--border)",
  "--border-radius": "var(--radius)",
} as CSSProperties;

export function Toaster() {
  return <SonnerToaster position="bottom-center" theme="dark" richColors style={baseColours} />;
}
