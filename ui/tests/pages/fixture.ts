// A small composition and Control list for the main page's Chromium tests.
import type { FakeHostOptions } from "../fakeHost";

export const uuid = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`;

const linked = (kind: string, resolumeId: number, name: string, status = "linked") => ({
  kind,
  resolume_id: resolumeId,
  effect_instance_id: status === "linked" ? resolumeId * 10 : null,
  name,
  status,
});

export const tree = {
  name: "Composition",
  layer_groups: [{ id: 900, name: "Group A", layers: [] }],
  layers: [
    {
      id: 5,
      name: "Layer 1",
      clips: [
        { id: 7, name: "Intro", index: 1, connected: "Connected", thumbnail_path: "/thumb/7.png", thumbnail_last_update: "17 05" },
        { id: 8, name: "loop", index: 2, connected: "Connected", thumbnail_path: null, thumbnail_last_update: null },
      ],
    },
    { id: 6, name: "Layer 2", clips: [] },
  ],
};

export const controls = [
  { id: uuid(1), name: "Blur", effect_uri: "effect:///video/Blur", order: 0, hidden_parameters: [], targets: [linked("layer", 5, "Layer 1")] },
  {
    id: uuid(2),
    name: "Glow",
    effect_uri: "effect:///video/Glow",
    order: 1,
    hidden_parameters: [],
    targets: [linked("layer", 6, "Layer 2"), linked("clip", 7, "Intro", "effect_missing"), linked("composition", 0, "", "target_missing")],
  },
  { id: uuid(3), name: "Edge", effect_uri: "effect:///video/Edge", order: 2, hidden_parameters: [], targets: [] },
];

export const effects = ["Blur", "Glow", "Edge Detection", "Hue Rotate", "Kaleidoscope"].map((name) => ({
  uri: `effect:///video/${name}`,
  name,
}));

export function connectedHost(extra: FakeHostOptions = {}): FakeHostOptions {
  return { status: "connected", controls, tree, effects, ...extra };
}
