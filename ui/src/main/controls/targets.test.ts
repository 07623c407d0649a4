import { describe, expect, it } from "vitest";
import { canReapplyKind, isTargetAmbiguous, isTargetMissing, isTargetPending, targetLabel } from "./targets";
import { thumbnailUrl } from "./thumbnailUrl";

describe("target labels", () => {
  it.each([
    ["a named layer", { kind: "layer", resolume_id: 5, name: "Bg" }, "Bg"],
    ["the composition", { kind: "composition", resolume_id: 0, name: "" }, "Composition"],
    ["a layer", { kind: "layer", resolume_id: 5, name: "" }, "Layer 5"],
    ["a layer group", { kind: "layergroup", resolume_id: 12, name: "" }, "Group 12"],
    ["a clip", { kind: "clip", resolume_id: 7, name: "" }, "Clip 7"],
    ["an unknown kind", { kind: "deck", resolume_id: 3, name: "" }, "deck:3"],
  ] as const)("labels %s", (_case, target, label) => {
    expect(targetLabel(target as Parameters<typeof targetLabel>[0])).toBe(label);
  });
});

describe("status groups", () => {
  it.each([
    ["linked", false, false, false],
    ["target_missing", true, false, false],
    ["effect_missing", true, false, false],
    ["pending_add", false, true, false],
    ["effect_ambiguous", false, false, true],
  ] as const)("%s", (status, missing, pending, ambiguous) => {
    expect([isTargetMissing({ status }), isTargetPending({ status }), isTargetAmbiguous({ status })]).toEqual([missing, pending, ambiguous]);
  });

  it("reapplies every kind but the composition", () => {
    expect((["composition", "layergroup", "layer", "clip"] as const).map(canReapplyKind)).toEqual([false, true, true, true]);
  });
});

describe("thumbnail addresses", () => {
  const linux = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
  const windows = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120";
  it.each([
    ["with a cache key", 7, "17 05/2024 #1", linux, "ovrel-thumb://localhost/clip/7/17%2005%2F2024%20%231"],
    ["without a cache key", 7, null, linux, "ovrel-thumb://localhost/clip/7"],
    ["with an empty cache key", 7, "", linux, "ovrel-thumb://localhost/clip/7"],
    ["on Windows", 7, "k", windows, "http://ovrel-thumb.localhost/clip/7/k"],
  ])("%s", (_case, clipId, key, agent, url) => {
    expect(thumbnailUrl(clipId, key, agent)).toBe(url);
  });
});
