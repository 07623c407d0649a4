// The icon of each target kind, shared by target rows, browser rows and the drag overlay.
import { ComputerIcon, Folder01Icon, Layers01Icon, Film01Icon } from "@hugeicons/core-free-icons";
import { HugeiconsIcon } from "@hugeicons/react";
import type { ControlTargetKind } from "@/shared/bridge";

const icons = { composition: ComputerIcon, layergroup: Folder01Icon, layer: Layers01Icon, clip: Film01Icon };

export function KindIcon({ kind, className }: { kind: ControlTargetKind; className?: string }) {
  return <HugeiconsIcon icon={icons[kind]} strokeWidth={2} className={className ?? "size-4 shrink-0"} aria-hidden="true" />;
}
