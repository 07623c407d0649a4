// What drag sources and drop zones carry, and the preview a running drag shows.
import type { ControlTargetKind } from "@/shared/bridge";

export interface TargetDragData {
  type: "target";
  kind: ControlTargetKind;
  resolume_id: number;
  name: string;
  has_thumbnail: boolean;
  thumbnail_last_update: string | null;
}

export interface ControlDragData {
  type: "control";
  controlId: string;
  name: string;
}

export interface ControlTargetsZoneData {
  type: "control-targets";
  controlId: string;
}

export type DragData = TargetDragData | ControlDragData | ControlTargetsZoneData;

export type DragPreview =
  | { type: "control"; id: string; name: string }
  | {
      type: "target";
      kind: ControlTargetKind;
      resolumeId: number;
      name: string;
      hasThumbnail: boolean;
      thumbnailLastUpdate: string | null;
    };

export const targetDragId = (kind: string, resolumeId: number) => `target:${kind}:${resolumeId}`;

export function targetDragData(
  kind: ControlTargetKind,
  resolumeId: number,
  name: string,
  hasThumbnail?: boolean,
  thumbnailLastUpdate?: string | null,
): TargetDragData {
  return {
    type: "target",
    kind,
    resolume_id: resolumeId,
    name,
    has_thumbnail: hasThumbnail ?? false,
    thumbnail_last_update: thumbnailLastUpdate ?? null,
  };
}

export function previewOf(data: DragData | undefined, id: string): DragPreview | null {
  if (data?.type === "control") return { type: "control", id, name: data.name };
  if (data?.type === "target") {
    return {
      type: "target",
      kind: data.kind,
      resolumeId: data.resolume_id,
      name: data.name ?? "",
      hasThumbnail: data.has_thumbnail ?? false,
      thumbnailLastUpdate: data.thumbnail_last_update ?? null,
    };
  }
  return null;
}
