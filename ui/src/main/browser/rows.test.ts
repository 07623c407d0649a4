import { describe, expect, it } from "vitest";
import type { CompositionTree } from "@/shared/bridge";
import { buildRows, filterRows, type BrowserRow } from "./rows";

const clip = (id: number, name: string, thumbnail: string | null = null) => ({
  id,
  name,
  index: 1,
  connected: "Connected",
  thumbnail_path: thumbnail,
  thumbnail_last_update: thumbnail ? "1" : null,
});

const tree: CompositionTree = {
  name: "Composition",
  layer_groups: [{ id: 90, name: "Drums", layers: [] }],
  layers: [
    { id: 5, name: "Back ground", clips: [clip(7, "intro", "/t/7.png"), clip(8, "Loop")] },
    { id: 6, name: "Front", clips: [clip(9, "outro")] },
  ],
};

const keys = (rows: BrowserRow[]) => rows.map((r) => r.key);

describe("browser rows", () => {
  it("lists groups, layers and then every layer's clips, each section under its heading", () => {
    const rows = buildRows(tree);
    expect(keys(rows)).toEqual(["h-groups", "group:90", "h-layers", "layer:5", "layer:6", "h-clips", "clip:7", "clip:8", "clip:9"]);
    expect(rows[1]).toMatchObject({ kind: "layergroup", value: "group:90:Drums" });
    expect(rows.find((r) => r.key === "clip:7")).toMatchObject({ hasThumbnail: true, thumbnailLastUpdate: "1" });
    expect(rows.find((r) => r.key === "clip:8")).toMatchObject({ hasThumbnail: false });
  });

  it("shows a section only when it has rows, and nothing without a tree", () => {
    expect(keys(buildRows({ ...tree, layer_groups: [] }))[0]).toBe("h-layers");
    expect(buildRows({ name: "Composition", layers: [], layer_groups: [] })).toEqual([]);
    expect(buildRows(null)).toEqual([]);
  });

  it.each([
    ["an empty search", "", ["h-groups", "group:90", "h-layers", "layer:5", "layer:6", "h-clips", "clip:7", "clip:8", "clip:9"]],
    ["blanks only", "   ", ["h-groups", "group:90", "h-layers", "layer:5", "layer:6", "h-clips", "clip:7", "clip:8", "clip:9"]],
    ["a leading blank", " ground", ["h-layers", "layer:5"]],
    ["capitals", "OUTRO", ["h-clips", "clip:9"]],
    ["text in two sections", "o", ["h-layers", "layer:5", "layer:6", "h-clips", "clip:7", "clip:8", "clip:9"]],
    ["no match", "zzz", []],
  ])("filters %s", (_case, search, expected) => {
    expect(keys(filterRows(buildRows(tree), search))).toEqual(expected);
  });
});
