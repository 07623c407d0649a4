// How a target looks: its status group, whether it can be reapplied, and its label.
import type { ControlTarget, ControlTargetKind } from "@/shared/bridge";

export const isTargetMissing = (target: Pick<ControlTarget, "status">) =>
  target.status === "target_missing" || target.status === "effect_missing";
export const isTargetPending = (target: Pick<ControlTarget, "status">) => target.status === "pending_add";
export const isTargetAmbiguous = (target: Pick<ControlTarget, "status">) => target.status === "effect_ambiguous";

// Resolume refuses effects added to the composition by reference, so a lost one cannot be put back.
export const canReapplyKind = (kind: ControlTargetKind) => kind !== "composition";

export function targetFallbackLabel(kind: string, resolumeId: number): string {
  switch (kind) {
    case "composition":
      return "Composition";
    case "layer":
      return `Layer ${resolumeId}`;
    case "layergroup":
      return `Group ${resolumeId}`;
    case "clip":
      return `Clip ${resolumeId}`;
    default:
      return `${kind}:${resolumeId}`;
  }
}

export function targetLabel(target: Pick<ControlTarget, "kind" | "resolume_id" | "name">): string {
  return target.name !== "" ? target.name : targetFallbackLabel(target.kind, target.resolume_id);
}

export const reapplyKey = (controlId: string, resolumeId: number) => `${controlId}:${resolumeId}`;
