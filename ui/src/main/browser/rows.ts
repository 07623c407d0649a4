// The composition browser's rows: section headings and items built from the tree, and the search filter.
import type { CompositionTree, CompositionTreeClip } from "@/shared/bridge";

export type BrowserRow =
  | { type: "heading"; key: "h-groups" | "h-layers" | "h-clips"; label: "Groups" | "Layers" | "Clips" }
  | {
      type: "item";
      key: string;
      kind: "layergroup" | "layer" | "clip";
      resolumeId: number;
      name: string;
      // The row's identity in the list; distinct names keep cmdk values apart.
      value: string;
      hasThumbnail?: boolean;
      thumbnailLastUpdate?: string | null;
    };

type ItemRow = Extract<BrowserRow, { type: "item" }>;

const typeWord = { layergroup: "group", layer: "layer", clip: "clip" } as const;

// Thousands of rows are built on every tree the host sends: each row is one object literal, never a spread.
function item(kind: ItemRow["kind"], resolumeId: number, name: string): ItemRow {
  const word = typeWord[kind];
  return { type: "item", key: `${word}:${resolumeId}`, kind, resolumeId, name, value: `${word}:${resolumeId}:${name}` };
}

function clipItem(clip: CompositionTreeClip): ItemRow {
  return {
    type: "item",
    key: `clip:${clip.id}`,
    kind: "clip",
    resolumeId: clip.id,
    name: clip.name,
    value: `clip:${clip.id}:${clip.name}`,
    hasThumbnail: !!clip.thumbnail_path,
    thumbnailLastUpdate: clip.thumbnail_last_update,
  };
}

export function buildRows(tree: CompositionTree | null): BrowserRow[] {
  if (!tree) return [];
  const rows: BrowserRow[] = [];
  if (tree.layer_groups.length > 0) {
    rows.push({ type: "heading", key: "h-groups", label: "Groups" });
    for (const group of tree.layer_groups) rows.push(item("layergroup", group.id, group.name));
  }
  if (tree.layers.length > 0) {
    rows.push({ type: "heading", key: "h-layers", label: "Layers" });
    for (const layer of tree.layers) rows.push(item("layer", layer.id, layer.name));
  }
  const clips: BrowserRow[] = [];
  for (const layer of tree.layers) {
    for (const clip of layer.clips) clips.push(clipItem(clip));
  }
  if (clips.length > 0) {
    rows.push({ type: "heading", key: "h-clips", label: "Clips" });
    for (const clip of clips) rows.push(clip);
  }
  return rows;
}

// The search is lower-cased but not trimmed: a leading blank narrows to names holding that blank.
export function filterRows(rows: BrowserRow[], search: string): BrowserRow[] {
  if (search.trim() === "") return rows;
  const needle = search.toLowerCase();
  const kept: BrowserRow[] = [];
  let heading: BrowserRow | null = null;
  for (const row of rows) {
    if (row.type === "heading") {
      heading = row;
      continue;
    }
    if (!row.name.toLowerCase().includes(needle)) continue;
    if (heading) {
      kept.push(heading);
      heading = null;
    }
    kept.push(row);
  }
  return kept;
}
